// The input record on the wire and the injection thread's loop: take the queued records, replay, empty the queues.
#include "screen_event.h"

#include <QMutexLocker>
#include <QScopeGuard>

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

TInputRecordWriter& TInputRecordWriter::append(const TMyInputEvent& aRecord)
{
    TWireWriter writer(TByteOrder::LittleEndian);
    writer.int32(aRecord.type).int32(aRecord.code).uint32(aRecord.x).uint32(aRecord.y).int32(aRecord.flags);
    fBlock.append(writer.data());
    return *this;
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
    {
        QMutexLocker lock(&fInputLock);
        fInputBytes.append(aBlock);
        // A short last record is completed here, so that the next block's records keep their own boundaries
        // however many blocks one pass takes.
        const int partial = aBlock.size() % TMyInputEvent::Size;
        if (partial != 0)
            fInputBytes.append(QByteArray(TMyInputEvent::Size - partial, '\0'));
    }
    wakePause();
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
    const auto uninit = qScopeGuard([this] { unInitContext(); });

    while (!isStopRequested() && fCapture.isRunning()) {
        pause(WakeWaitMs);
        QByteArray pending;
        {
            QMutexLocker lock(&fInputLock);
            pending.swap(fInputBytes);
        }
        if (ready)
            replay(pending);
        if (!drainQueue(fResponseQueue, &TScreenEvent::processRspMsgFus)
            || !drainQueue(fHostQueue, &TScreenEvent::processMsgHostFus))
            return;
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
