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
// been read.
class TReadAheadSource : public TViewerByteSource
{
public:
    TReadAheadSource(TMySocketBase& aSocket, int aAhead)
        : fSocket(aSocket)
        , fAhead(aAhead)
    {}
    bool read(qint64 aCount, QByteArray& aBytes) override
    {
        // Renewed once half the window has been read (or a longer message comes), not for every read. What is
        // unread is looked at before the budget: bytes that move from one to the other in between are then missed,
        // never counted twice, so a window too small for the read is always renewed.
        const qint64 unread = fSocket.unreadBytes();
        const int budget = fSocket.readBudget();
        const qint64 window = budget < 0 ? -1 : unread + qint64(budget);
        const qint64 wanted = qMax<qint64>(aCount, fAhead);
        if ((window < 0 || window < wanted / 2 || window < aCount) && aCount <= TMySocketBase::InboundLimit)
            fSocket.limitUnreadBytes(static_cast<int>(wanted));
        return fSocket.readData(aCount, aBytes);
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
    if (!takeSessionKey())
        return;
    const QByteArray opening = streamOpening();
    fViewer.setDeviceReadBufferSize(ViewerReadAhead);
    TReadAheadSource source(fViewer, ViewerReadAhead);
    TScreenChannelReader reader(source);
    QElapsedTimer sinceViewer;
    sinceViewer.start();

    while (!isStopRequested()) {
        noticeViewerGone();
        if (wantsWork() && reconnectWait() == 0)
            openWork(opening);
        sendHostMessages();
        keepAlive();

        // The viewer's bytes, its close and the stop end the wait sooner.
        if (!fViewer.checkForDataOnSource(nextDueMs(sinceViewer))) {
            if (fViewer.isTerminated() || !fViewer.isConnected() || sinceViewer.elapsed() >= fViewer.readTimeout())
                return;
            continue;
        }
        QMutexLocker lock(&fSync.fReadLock);
        if (!reader.readNext(*this))
            return;
        sinceViewer.restart();
    }
}

void TScreenInputThread::openWork(const QByteArray& aOpening)
{
    const QString id = workProcessId();
    if (!connectWork(aOpening))
        return;
    // A new id that came while the connection was made leaves unknown which process answered: it is made again.
    if (workProcessId() != id) {
        dropWork();
        return;
    }
    fConnectedId = id;
    // The process that had them pressed is gone (it never let them go): this one releases them.
    if (owesReleases() && forward(TWorkChannel::InputRecords, fHeld.releases()))
        fHeld.clear();
}

bool TScreenInputThread::owesReleases() const
{
    return !fHeld.isEmpty() && fHeldAt != workProcessId();
}

bool TScreenInputThread::wantsWork() const
{
    return !work() && (!fViewerGone || owesReleases());
}

int TScreenInputThread::nextDueMs(const QElapsedTimer& aSinceViewer) const
{
    // keepAlive() sends once more than the interval has passed.
    qint64 due = KeepAliveIntervalMs + 1 - fSinceKeepAlive.elapsed();
    due = qMin<qint64>(due, fViewer.readTimeout() - aSinceViewer.elapsed());
    if (wantsWork())
        due = qMin<qint64>(due, reconnectWait());
    return int(qMax<qint64>(due, 1));
}

void TScreenInputThread::stopRequested()
{
    TScreenBridgeThread::stopRequested();
    // The wait for the viewer's bytes looks at this thread's stop request whenever the viewer's socket has news.
    fViewer.wakeWaiters();
}

void TScreenInputThread::noticeViewerGone()
{
    if (fViewerGone || !fViewer.isPeerClosed())
        return;
    fViewerGone = true;
    // The work process sees its stream end: it drops what it has not replayed and releases what it holds.
    dropWork();
}

void TScreenInputThread::sendHostMessages()
{
    while (TMyMessage* taken = fFusQueue.takeOutMsg()) {
        const std::unique_ptr<TMyMessage> message(taken);
        QByteArray document;
        message->serialize(document);
        forward(TWorkChannel::InputHostMessage, document);
    }
}

void TScreenInputThread::keepAlive()
{
    if (fSinceKeepAlive.elapsed() <= KeepAliveIntervalMs)
        return;
    if (work()) {
        TWorkChannel stream(*work());
        qint32 answer = 0;
        if (!stream.writeWord(TWorkChannel::InputKeepAlive) || !stream.readWord(answer)) {
            dropWork();
            return;
        }
    }
    fSinceKeepAlive.restart();
}

bool TScreenInputThread::forward(qint32 aKind, const QByteArray& aBlock)
{
    if (!work())
        return false;
    TWorkChannel stream(*work());
    qint32 answer = 0;
    if (stream.writeRecord(aKind, aBlock) && stream.readWord(answer))
        return true;
    dropWork();
    return false;
}

bool TScreenInputThread::onInputRecords(const QByteArray& aSealed)
{
    if (fInputBlocked || fViewerGone)
        return true;
    QByteArray records;
    if (TSealedPayload::open(fKeyHandle, aSealed, records, MaxInflatedInput) != TSealedPayload::Ok)
        return false;
    // Followed before it is passed on: a block whose answer is lost may still have been replayed.
    if (fHeld.isEmpty())
        fHeldAt = work() ? fConnectedId : workProcessId();
    fHeld.note(records);
    forward(TWorkChannel::InputRecords, records);
    return true;
}

bool TScreenInputThread::onEndInput()
{
    return false;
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
    if (!TMyEncryption::decryptData(fKeyHandle, document))
        return false;
    auto message = std::make_unique<TMyMessage>();
    message->unSerialize(document);
    fViewerQueue.addInMsg(message.release());
    return true;
}

bool TScreenInputThread::onViewerData(const QByteArray& aEnvelope)
{
    if (fViewerGone)
        return true;
    QByteArray data = aEnvelope;
    if (!TMyEncryption::decryptData(fKeyHandle, data))
        return false;
    forward(TWorkChannel::InputViewerData, data);
    return true;
}
