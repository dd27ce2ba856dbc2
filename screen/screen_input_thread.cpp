// TScreenInputThread: the viewer's messages read in turn with the keep-alives and host messages of the work process.
#include "screen_input_thread.h"

#include "my_encryption.h"
#include "my_socket_base.h"
#include "wire_format.h"
#include "work_channel.h"

#include <QMutexLocker>
#include <QScopeGuard>

#include <memory>

namespace {

// The viewer's socket, taking from the system no more than aAhead bytes (or the count asked for) beyond what has
// been read. A read ends as soon as its bytes can no longer come: the viewer closed its end before sending them.
class TReadAheadSource : public TViewerByteSource
{
public:
    TReadAheadSource(TMySocketBase& aSocket, int aAhead)
        : fSocket(aSocket)
        , fAhead(aAhead)
    {}
    bool read(qint64 aCount, QByteArray& aBytes) override
    {
        if (aCount > TMySocketBase::InboundLimit)
            return false;
        openWindow(aCount);
        return fSocket.waitUnread(static_cast<int>(aCount)) && fSocket.readData(aCount, aBytes);
    }
    // Lets the socket take the read-ahead, or aCount when that is longer, beyond what has been read. Renewed once
    // half the window has been read (or a longer read comes), not for every read. What is unread is looked at
    // before the budget: bytes that move from one to the other in between are then missed, never counted twice,
    // so a window too small for the read is always renewed.
    void openWindow(qint64 aCount = 0)
    {
        const qint64 unread = fSocket.unreadBytes();
        const int budget = fSocket.readBudget();
        const qint64 window = budget < 0 ? -1 : unread + qint64(budget);
        const qint64 wanted = qMax<qint64>(aCount, fAhead);
        if (window < 0 || window < wanted / 2 || window < aCount)
            fSocket.limitUnreadBytes(static_cast<int>(wanted));
    }

private:
    TMySocketBase& fSocket;
    const int fAhead;
};

} // namespace

TScreenInputThread::TScreenInputThread(TMySocketBase& aViewer, QString aSessionId, TIOSynchronizer& aSync,
                                       TMsgManager<TMyMessage>& aFusQueue, TMsgManager<TMyMessage>& aViewerQueue,
                                       unsigned int aNonce, TSessionKeyLookup aLookup)
    : TScreenBridgeThread(aViewer, std::move(aSessionId), aSync, aFusQueue, aViewerQueue, aNonce,
                          std::move(aLookup))
{
}

TScreenInputThread::~TScreenInputThread()
{
    requestStop();
    wait();
}

QByteArray TScreenInputThread::streamOpening() const
{
    return TWireWriter(TByteOrder::BigEndian).uint32(TWorkChannel::InputStream).uint32(fNonce).take();
}

void TScreenInputThread::run()
{
    const auto closeConnection = qScopeGuard([this] { dropWork(); });
    fSinceKeepAlive.start();
    fSinceViewer.start();
    if (!takeSessionKey())
        return;
    const QByteArray opening = streamOpening();
    fViewer.setDeviceReadBufferSize(ViewerReadAhead);
    TReadAheadSource source(fViewer, ViewerReadAhead);
    TScreenChannelReader reader(source);
    // The wait for the viewer also ends once everything it sent has been read, and when a new process comes.
    const auto waitEnds = [this] { return fViewer.isPeerDrained() || isWorkProcessChanged(); };

    while (!isStopRequested()) {
        noticeViewerGone();
        if (isDeliveryOver())
            return;
        if (work() && isWorkProcessChanged())
            dropWork();
        if (!work() && reconnectWait() == 0)
            openWork(opening);
        // The viewer is not read while what it sent cannot be passed on: its bytes wait in its socket.
        if (!work()) {
            source.openWindow();
            if (isViewerSilent())
                return;
            awaitWork();
            continue;
        }
        if (!sendOutgoing() || !keepAlive())
            continue;
        if (fInputEnded) {
            if (finishInput())
                return;
            continue;
        }

        source.openWindow();
        if (!fViewer.checkForDataOnSource(nextDueMs(), waitEnds)) {
            if (fViewer.isTerminated() || !fViewer.isConnected())
                return;
            if (fViewer.isPeerDrained() && fViewer.unreadBytes() == 0) {
                markViewerGone();
                fInputEnded = true;
            } else if (isViewerSilent()) {
                return;
            }
            continue;
        }
        QMutexLocker lock(&fSync.fReadLock);
        if (!reader.readNext(*this)) {
            // A read that fails because the viewer closed in the middle of a message: the rest never comes, and
            // what came before still goes. Every other failure ends the input at once.
            if (fBadPayload || !fViewer.isPeerClosed())
                return;
            markViewerGone();
            fInputEnded = true;
        }
        fSinceViewer.restart();
    }
}

void TScreenInputThread::openWork(const QByteArray& aOpening)
{
    if (!connectWork(aOpening))
        return;
    // A replacement gets a delivery time of its own; the same process again (its stream failed) does not.
    if (fViewerGone && connectedWorkId() != fDeliveryAt) {
        fDelivery.setRemainingTime(GoneDeliveryMs);
        fDeliveryAt = connectedWorkId();
    }
    // The process that had them pressed is gone (it never let them go): this one releases them first.
    if (!fHeld.isEmpty() && fHeldAt != connectedWorkId() && forward(TWorkChannel::InputRecords, fHeld.releases()))
        fHeld.clear();
}

void TScreenInputThread::noticeViewerGone()
{
    if (!fViewerGone && fViewer.isPeerClosed())
        markViewerGone();
}

void TScreenInputThread::markViewerGone()
{
    if (fViewerGone)
        return;
    fViewerGone = true;
    fGoneLimit.setRemainingTime(GoneLimitMs);
    // Through the process connected now; without a connection, the next one starts it.
    if (work()) {
        fDelivery.setRemainingTime(GoneDeliveryMs);
        fDeliveryAt = connectedWorkId();
    } else {
        fDelivery = QDeadlineTimer(QDeadlineTimer::Forever);
    }
    emit viewerGone();
}

bool TScreenInputThread::isDeliveryOver() const
{
    // While a replacement is awaited only the limit counts: the replacement gets its own time.
    return fViewerGone && (fGoneLimit.hasExpired() || (fDelivery.hasExpired() && workProcessId() == fDeliveryAt));
}

qint64 TScreenInputThread::deliveryLeftMs() const
{
    if (!fViewerGone)
        return -1;
    return qMax<qint64>(qMin(fGoneLimit.remainingTime(), fDelivery.remainingTime()), 0);
}

bool TScreenInputThread::isViewerSilent()
{
    if (fViewer.unreadBytes() > 0)
        fSinceViewer.restart();
    return fSinceViewer.elapsed() >= fViewer.readTimeout();
}

int TScreenInputThread::nextDueMs() const
{
    // keepAlive() sends once more than the interval has passed.
    qint64 due = KeepAliveIntervalMs + 1 - fSinceKeepAlive.elapsed();
    due = qMin<qint64>(due, fViewer.readTimeout() - fSinceViewer.elapsed());
    const qint64 left = deliveryLeftMs();
    if (left >= 0)
        due = qMin(due, left);
    return int(qMax<qint64>(due, 1));
}

void TScreenInputThread::awaitWork()
{
    qint64 due = qMin<qint64>(reconnectWait(), fViewer.readTimeout() - fSinceViewer.elapsed());
    if (fViewerGone)
        due = qMin(due, fGoneLimit.remainingTime());
    // A new id or a stop ends the pause at once.
    pause(int(qMax<qint64>(due, 1)));
}

void TScreenInputThread::stopRequested()
{
    TScreenBridgeThread::stopRequested();
    // The wait for the viewer's bytes looks at this thread's stop request whenever the viewer's socket has news.
    fViewer.wakeWaiters();
}

void TScreenInputThread::workProcessChanged()
{
    fViewer.wakeWaiters();
}

bool TScreenInputThread::sendOutgoing()
{
    while (TMyMessage* taken = fFusQueue.takeOutMsg()) {
        const std::unique_ptr<TMyMessage> message(taken);
        QByteArray document;
        message->serialize(document);
        fOutgoing.append({TWorkChannel::InputHostMessage, document});
    }
    while (!fOutgoing.isEmpty()) {
        const TOutgoing& next = fOutgoing.first();
        if (!forward(next.kind, next.block))
            return false;
        if (next.kind == TWorkChannel::InputRecords)
            noteTaken(next.block);
        fOutgoing.removeFirst();
    }
    return true;
}

bool TScreenInputThread::keepAlive()
{
    if (fSinceKeepAlive.elapsed() <= KeepAliveIntervalMs)
        return true;
    TWorkChannel stream(*work());
    if (!stream.writeWord(TWorkChannel::InputKeepAlive) || !readAnswer(stream)) {
        dropWork();
        return false;
    }
    fSinceKeepAlive.restart();
    return true;
}

bool TScreenInputThread::finishInput()
{
    if (!fHeld.isEmpty()) {
        if (!forward(TWorkChannel::InputRecords, fHeld.releases()))
            return false;
        fHeld.clear();
    }
    TWorkChannel stream(*work());
    if (!stream.writeWord(TWorkChannel::InputDrain) || !readAnswer(stream)) {
        dropWork();
        return false;
    }
    return true;
}

bool TScreenInputThread::forward(qint32 aKind, const QByteArray& aBlock)
{
    if (!work())
        return false;
    TWorkChannel stream(*work());
    if (stream.writeRecord(aKind, aBlock) && readAnswer(stream))
        return true;
    dropWork();
    return false;
}

bool TScreenInputThread::readAnswer(TWorkChannel& aStream)
{
    // A block of input is answered once the work process has room for it, which behind a flood takes as long as
    // the replay of what waits there: the answer is awaited for as long as the process lives. Meanwhile the
    // viewer's close is looked at every slice, so that the delivery's bounds start when it comes.
    TMySocketBase& socket = *work();
    while (!socket.checkForDataOnSource(AnswerSliceMs)) {
        if (isStopRequested() || socket.isTerminated() || !socket.isConnected() || socket.isPeerClosed())
            return false;
        noticeViewerGone();
        if (isDeliveryOver())
            return false;
    }
    qint32 answer = 0;
    return aStream.readWord(answer);
}

void TScreenInputThread::noteTaken(const QByteArray& aRecords)
{
    if (fHeld.isEmpty())
        fHeldAt = connectedWorkId();
    fHeld.note(aRecords);
}

bool TScreenInputThread::onInputRecords(const QByteArray& aSealed)
{
    if (fInputBlocked)
        return true;
    QByteArray records;
    if (TSealedPayload::open(fKeyHandle, aSealed, records, MaxInflatedInput) != TSealedPayload::Ok) {
        fBadPayload = true;
        return false;
    }
    fOutgoing.append({TWorkChannel::InputRecords, records});
    sendOutgoing();
    return true;
}

bool TScreenInputThread::onEndInput()
{
    // Nothing after it is read; what came before is delivered.
    markViewerGone();
    fInputEnded = true;
    return true;
}

bool TScreenInputThread::onInputBlock(qint32 aValue)
{
    fInputBlocked = aValue != 0;
    return true;
}

bool TScreenInputThread::onFrameAck()
{
    // Only this thread gives permits back, so the check and the release cannot race another giver.
    if (fSync.fFrameWindow.available() < FrameWindowPermits)
        fSync.fFrameWindow.release();
    return true;
}

bool TScreenInputThread::onViewerMessage(const QByteArray& aEnvelope)
{
    QByteArray document = aEnvelope;
    if (!TMyEncryption::decryptData(fKeyHandle, document)) {
        fBadPayload = true;
        return false;
    }
    auto message = std::make_unique<TMyMessage>();
    message->unSerialize(document);
    fViewerQueue.addInMsg(message.release());
    return true;
}

bool TScreenInputThread::onViewerData(const QByteArray& aEnvelope)
{
    QByteArray data = aEnvelope;
    if (!TMyEncryption::decryptData(fKeyHandle, data)) {
        fBadPayload = true;
        return false;
    }
    fOutgoing.append({TWorkChannel::InputViewerData, data});
    sendOutgoing();
    return true;
}
