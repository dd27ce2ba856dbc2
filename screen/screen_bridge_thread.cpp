// TScreenBridgeThread: the work-process id hand-over and the connection to the work process, (re)made in turn.
#include "screen_bridge_thread.h"

#include "common_utils.h"
#include "ipc_socket.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

namespace {

// How often a connection to an endpoint that is not there yet is tried again.
constexpr int EndpointRetryMs = 50;

} // namespace

TScreenBridgeThread::TScreenBridgeThread(TMySocketBase& aViewer, QString aSessionId, TIOSynchronizer& aSync,
                                         TMsgManager<TMyMessage>& aFusQueue, TMsgManager<TMyMessage>& aViewerQueue,
                                         unsigned int aNonce, TSessionKeyLookup aLookup)
    : fSessionId(std::move(aSessionId))
    , fViewer(aViewer)
    , fSync(aSync)
    , fNonce(aNonce)
    , fFusQueue(aFusQueue)
    , fViewerQueue(aViewerQueue)
    , fLookup(std::move(aLookup))
{
}

TScreenBridgeThread::~TScreenBridgeThread()
{
    // The run must end before closeWork, so that no attempt on the thread races the teardown of
    // fWork.
    requestStop();
    wait();
    closeWork();
}

void TScreenBridgeThread::setWorkProcessId(const QString& aId)
{
    {
        QMutexLocker lock(&fWorkLock);
        // The same id again changes nothing: no reconnect, and the pause is not ended.
        if (aId == fWorkProcessId)
            return;
        fWorkProcessId = aId;
        fWorkChanged = true;
        // connectWork lists the socket under this lock before it connects, so even an attempt in
        // progress is ended here. fWorkChanged stays true until the next connectWork clears it,
        // which makes reconnectWait return 0.
        if (fWork)
            fWork->myTerminate();
    }
    wakePause();
    // Called without fWorkLock held: an override that calls workProcessId would otherwise deadlock
    // on the non-recursive mutex.
    workProcessChanged();
}

QString TScreenBridgeThread::workProcessId() const
{
    QMutexLocker lock(&fWorkLock);
    return fWorkProcessId;
}

TMySocketBase* TScreenBridgeThread::work() const
{
    // Read by this thread alone, which is also the only one that changes it.
    return fWork.get();
}

bool TScreenBridgeThread::isWorkConnected() const
{
    QMutexLocker lock(&fWorkLock);
    return fWork != nullptr;
}

std::unique_ptr<TIpcSocket> TScreenBridgeThread::connectEndpoint(const QString& aEndpoint, int aTimeoutMs,
                                                                 const std::function<bool()>& aStopped)
{
    // One deadline spans every try; each wait gets what remains of it, at least 1 ms.
    const QDeadlineTimer deadline(aTimeoutMs);
    for (;;) {
        auto socket = std::make_unique<TIpcSocket>();
        socket->setHost(aEndpoint);
        socket->start();
        if (socket->waitConnected(static_cast<int>(qMax<qint64>(deadline.remainingTime(), 1))))
            return socket;
        socket.reset();
        if (deadline.hasExpired() || aStopped())
            return nullptr;
        // Sleeps no longer than what remains: with 30 ms left it sleeps 30, not 50.
        QThread::msleep(static_cast<unsigned long>(qMin<qint64>(EndpointRetryMs, deadline.remainingTime())));
    }
}

bool TScreenBridgeThread::takeSessionKey()
{
    quint32 key = 0;
    // A missing lookup counts as a gone session.
    if (!fLookup || !fLookup(fSessionId, key)) {
        requestStop();
        return false;
    }
    fKeyHandle = key;
    return true;
}

bool TScreenBridgeThread::connectWork(const QByteArray& aOpening)
{
    closeWork();
    // Marked before the stop check, so even an attempt that is never made starts the pause.
    fAttempted = true;
    fSinceAttempt.start();
    if (isStopRequested())
        return false;

    auto socket = std::make_unique<TIpcSocket>();
    TIpcSocket* raw = socket.get();
    {
        // Listed before it connects: a stop or a new id ends the attempt at once.
        QMutexLocker lock(&fWorkLock);
        // Clearing fWorkChanged here means that only an id arriving after this point marks the
        // connection as stale.
        fConnectedId = fWorkProcessId;
        fWorkChanged = false;
        socket->setHost(TCommonUtils::ipcEndpointName(fConnectedId));
        fWork = std::move(socket);
    }
    holdSocket(raw);
    raw->start();
    // Success needs both a connection within 5000 ms and the written opening; either failure
    // closes the socket.
    if (raw->waitConnected(WorkConnectTimeoutMs) && raw->writeData(aOpening))
        return true;
    closeWork();
    return false;
}

void TScreenBridgeThread::dropWork()
{
    closeWork();
    fAttempted = true;
    fSinceAttempt.start();
}

void TScreenBridgeThread::closeWork()
{
    holdSocket(nullptr);
    std::unique_ptr<TIpcSocket> old;
    {
        QMutexLocker lock(&fWorkLock);
        // Moved out under the lock and ended outside it, because reset waits for the socket's
        // thread and setWorkProcessId would block on fWorkLock all that time.
        old = std::move(fWork);
    }
    if (old) {
        old->myTerminate();
        old.reset(); // awaits the socket's thread
    }
}

int TScreenBridgeThread::reconnectWait() const
{
    if (!fAttempted || fWorkChanged)
        return 0;
    // For example, with the last attempt 320 ms ago this gives 180; after 600 ms it gives 0.
    return static_cast<int>(qMax<qint64>(ReconnectPauseMs - fSinceAttempt.elapsed(), 0));
}
