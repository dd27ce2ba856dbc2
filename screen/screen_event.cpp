// The input record on the wire and the injection thread's loop: take the queued records, replay, empty the queues.
#include "screen_event.h"

#include <QScopeGuard>
#include <QtEndian>

#include <cstring>
#include <memory>

#include "screen_capture.h"
#include "wire_format.h"

bool TInputRecordReader::next(TMyInputEvent& aRecord)
{
    if (fAt >= fBlock.size())
        return false;
    char bytes[TMyInputEvent::Size] = {};
    const int count = qMin(TMyInputEvent::Size, fBlock.size() - fAt);
    std::memcpy(bytes, fBlock.constData() + fAt, static_cast<size_t>(count));
    fAt += count;

    TWireReader reader(bytes, sizeof bytes, TByteOrder::LittleEndian);
    aRecord = TMyInputEvent();
    reader.int32(aRecord.type);
    reader.int32(aRecord.code);
    reader.uint32(aRecord.x);
    reader.uint32(aRecord.y);
    reader.int32(aRecord.flags);
    return true;
}

namespace {

// Button bits in the order they are tested: a later bit that is set overrides what an earlier one decided.
struct TButtonBit
{
    qint32 bit;
    unsigned button;
    bool press;
};
constexpr TButtonBit ButtonBits[] = {
    {TMyInputEvent::LeftDown, 1, true},   {TMyInputEvent::LeftUp, 1, false},
    {TMyInputEvent::MiddleDown, 2, true}, {TMyInputEvent::MiddleUp, 2, false},
    {TMyInputEvent::RightDown, 3, true},  {TMyInputEvent::RightUp, 3, false},
};

} // namespace

bool TMyInputEvent::buttonChange(unsigned& aButton, bool& aPress) const
{
    if (type != Mouse || (flags & MouseMove))
        return false;
    const TButtonBit* decided = nullptr;
    for (const TButtonBit& entry : ButtonBits) {
        if (flags & entry.bit)
            decided = &entry;
    }
    if (!decided)
        return false;
    aButton = decided->button;
    aPress = decided->press;
    return true;
}

bool TMyInputEvent::isInert() const
{
    unsigned button = 0;
    bool press = false;
    return !isReplayed() || (type == Mouse && !isMove() && !buttonChange(button, press));
}

TInputRecordWriter& TInputRecordWriter::append(const TMyInputEvent& aRecord)
{
    appendTo(fBlock, aRecord);
    return *this;
}

void TInputRecordWriter::appendTo(QByteArray& aBlock, const TMyInputEvent& aRecord)
{
    // Written in place: a flood of records is compacted record by record, and a buffer per record is churn.
    char bytes[TMyInputEvent::Size];
    qToLittleEndian<qint32>(aRecord.type, bytes);
    qToLittleEndian<qint32>(aRecord.code, bytes + 4);
    qToLittleEndian<quint32>(aRecord.x, bytes + 8);
    qToLittleEndian<quint32>(aRecord.y, bytes + 12);
    qToLittleEndian<qint32>(aRecord.flags, bytes + 16);
    aBlock.append(bytes, TMyInputEvent::Size);
}

// ---------------------------------------------------------------------------------------------------------------
TScreenEvent::TScreenEvent(TVersion& aVersion, TScreenCapture& aCapture, TMsgManager<TMyMessage>& aResponseQueue,
                           TMsgManager<TMyMessage>& aHostQueue)
    : fResponseQueue(aResponseQueue)
    , fHostQueue(aHostQueue)
    , fCapture(aCapture)
{
    fVersion.assign(aVersion);
}

void TScreenEvent::appendInput(const QByteArray& aBlock)
{
    fInput.append(aBlock);
    wakePause();
}

bool TScreenEvent::queueInput(const QByteArray& aBlock, const std::function<bool()>& aGiveUp)
{
    if (!fInput.appendWhenRoom(aBlock, aGiveUp))
        return false;
    wakePause();
    return true;
}

bool TScreenEvent::processRspMsgFus(TMyMessage& aMsg)
{
    Q_UNUSED(aMsg)
    return true;
}

bool TScreenEvent::processMsgHostFus(TMyMessage& aMsg)
{
    Q_UNUSED(aMsg)
    return true;
}

void TScreenEvent::wakeCapture()
{
    fCapture.wake();
}

void TScreenEvent::run()
{
    // Without a context nothing may reach the display: records are still taken, and dropped.
    const bool ready = initContext();
    // What still waits when the thread ends is dropped, and a wait for room ends.
    const auto uninit = qScopeGuard([this] {
        fCapture.setEndWatch(nullptr);
        fInput.close();
        unInitContext();
    });
    fCapture.setEndWatch([this] { wakePause(); });

    // Records, messages, the capture's end and a stop each wake the pause; one that came before it is kept for it.
    while (!isStopRequested() && fCapture.isRunning() && !fCapture.hasEnded()) {
        const QByteArray pending = fInput.takeAll();
        if (ready)
            replay(pending);
        if (!drainQueue(fResponseQueue, &TScreenEvent::processRspMsgFus)
            || !drainQueue(fHostQueue, &TScreenEvent::processMsgHostFus))
            return;
        ++fRounds;
        pauseUntil(QDeadlineTimer(QDeadlineTimer::Forever));
    }
}

void TScreenEvent::replay(const QByteArray& aBlock)
{
    TInputRecordReader reader(aBlock);
    TMyInputEvent record;
    while (!isStopRequested() && reader.next(record)) {
        if (record.isReplayed())
            processInput(record);
    }
}

bool TScreenEvent::drainQueue(TMsgManager<TMyMessage>& aQueue, bool (TScreenEvent::*aHandler)(TMyMessage&))
{
    for (;;) {
        const std::unique_ptr<TMyMessage> msg(aQueue.takeInMsg());
        if (!msg)
            return true;
        if (!(this->*aHandler)(*msg))
            return false;
    }
}
