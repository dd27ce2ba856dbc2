// Control sessions: which streams hold a session, how one stream displaces another, and the list of sessions.
#include "control_session_manager.h"

#include <QElapsedTimer>
#include <QMutexLocker>
#include <QThread>

#include "my_socket_base.h"

void TControlSession::requestStop()
{
    QMutexLocker lock(&fLock);
    fStop.request();
    if (fScreenSocket)
        fScreenSocket->myTerminate();
    if (fInputSocket)
        fInputSocket->myTerminate();
    fInputLeft.wakeAll();
}

void TControlSession::attachScreen(TMySocketBase& aSocket)
{
    QMutexLocker lock(&fLock);
    fScreenSocket = &aSocket;
    if (fStop.isRequested())
        aSocket.myTerminate();
}

void TControlSession::detachScreen()
{
    QMutexLocker lock(&fLock);
    fScreenSocket = nullptr;
}

bool TControlSession::attachInput(TMySocketBase& aSocket)
{
    QMutexLocker lock(&fLock);
    // The host opened its input stream again: the earlier one is ended and its injection thread with it.
    while (fInputSocket && !fStop.isRequested()) {
        fInputSocket->myTerminate();
        fInputLeft.wait(&fLock);
    }
    if (fStop.isRequested())
        return false;
    fInputSocket = &aSocket;
    return true;
}

void TControlSession::detachInput(TMySocketBase& aSocket)
{
    QMutexLocker lock(&fLock);
    if (fInputSocket == &aSocket)
        fInputSocket = nullptr;
    fInputLeft.wakeAll();
}

void TControlSession::awaitInputGone()
{
    QMutexLocker lock(&fLock);
    while (fInputSocket)
        fInputLeft.wait(&fLock);
}

bool TControlSession::awaitHostAnswer()
{
    // Attached before the stream is served and detached after it, by the thread that waits here.
    TMySocketBase* socket = nullptr;
    {
        QMutexLocker lock(&fLock);
        socket = fScreenSocket;
    }
    if (!socket)
        return false;
    QElapsedTimer unheard;
    unheard.start();
    while (!socket->checkForDataOnSource(HostAnswerSliceMs)) {
        if (fStop.isRequested() || socket->isTerminated() || !socket->isConnected()
            || QThread::currentThread()->isInterruptionRequested())
            return false;
        QMutexLocker lock(&fLock);
        if (fInputSocket)
            unheard.restart();
        else if (unheard.elapsed() >= socket->readTimeout())
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
TControlSessionManager::~TControlSessionManager()
{
    clearControlSessions();
}

TControlSessionPtr TControlSessionManager::getControlSession(int aId)
{
    QMutexLocker lock(&fLock);
    for (const TControlSessionPtr& session : qAsConst(fSessions)) {
        if (session->fId == aId)
            return session;
    }
    return nullptr;
}

void TControlSessionManager::createControlSession(const TControlSessionPtr& aSession)
{
    QMutexLocker lock(&fLock);
    for (;;) {
        TControlSessionPtr listed;
        for (const TControlSessionPtr& session : qAsConst(fSessions)) {
            if (session->fId == aSession->fId)
                listed = session;
        }
        if (!listed) {
            fSessions.append(aSession);
            return;
        }
        lock.unlock();
        listed->requestStop();
        lock.relock();
        while (fSessions.contains(listed))
            fRemoved.wait(&fLock);
    }
}

bool TControlSessionManager::deleteControlSession(const TControlSessionPtr& aSession)
{
    QMutexLocker lock(&fLock);
    const bool removed = fSessions.removeOne(aSession);
    fRemoved.wakeAll();
    return removed;
}

void TControlSessionManager::clearControlSessions()
{
    QMutexLocker lock(&fLock);
    fSessions.clear();
    fRemoved.wakeAll();
}

void TControlSessionManager::stopControlSessions()
{
    QList<TControlSessionPtr> sessions;
    {
        QMutexLocker lock(&fLock);
        sessions = fSessions;
    }
    for (const TControlSessionPtr& session : qAsConst(sessions))
        session->requestStop();
}
