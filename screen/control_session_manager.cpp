// Control sessions: which streams hold a session, how one stream displaces another, and the list of sessions.
#include "control_session_manager.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QThread>

#include "my_socket_base.h"
#include "screen_event.h"

TControlSession::TControlSession(int aId)
    : fId(aId)
{}

TControlSession::~TControlSession() = default;

// Holds the session's lock while it stops, so a socket attached at the same moment either is ended
// here or sees the stop in attachScreen; the wake frees attachInput waits, which then return
// false.
void TControlSession::requestStop()
{
    QMutexLocker lock(&fLock);
    fStop.request();
    if (fInjection)
        fInjection->requestStop();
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
    // The stop came before this socket was attached, so requestStop could not end it: it is ended
    // here instead.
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
        // The wait lets go of the lock, so the earlier stream's detachInput can clear the slot and
        // wake this loop, which then checks again.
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
    // A stream whose attachInput returned false never held the slot, so its detach leaves the
    // current input stream in place; waiters are woken either way to check again.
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

TScreenEvent* TControlSession::injection(const std::function<std::unique_ptr<TScreenEvent>()>& aMake)
{
    QMutexLocker lock(&fLock);
    if (fStop.isRequested())
        return nullptr;
    if (!fInjection) {
        // Made once per session under the lock: a reconnected input stream gets the same thread
        // back, with whatever it still has to replay.
        fInjection = aMake();
        // On the injection thread as it ends; under the lock, so the stream of the moment stays while it is woken.
        QObject::connect(
            fInjection.get(), &QThread::finished, fInjection.get(),
            [this] {
                QMutexLocker lock(&fLock);
                if (fInputSocket)
                    fInputSocket->wakeWaiters();
            },
            Qt::DirectConnection);
        fInjection->start(QThread::InheritPriority);
    }
    return fInjection.get();
}

void TControlSession::endInjection()
{
    std::unique_ptr<TScreenEvent> injection;
    {
        QMutexLocker lock(&fLock);
        // Taken out under the lock but stopped and awaited outside it: the thread's finished
        // handler takes fLock, so waiting while holding it would never end.
        injection = std::move(fInjection);
    }
    if (!injection)
        return;
    injection->requestStop();
    injection->wait();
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
    // Restarted on every slice while an input stream holds the session. Without one, with a read
    // time-out of 3000 ms, about six empty 500 ms slices pass before the host counts as gone.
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

// The caller holds fLock; the first session listed with aId is returned.
TControlSessionPtr TControlSessionManager::findLocked(int aId) const
{
    for (const TControlSessionPtr& session : qAsConst(fSessions)) {
        if (session->fId == aId)
            return session;
    }
    return nullptr;
}

TControlSessionPtr TControlSessionManager::getControlSession(int aId)
{
    QMutexLocker lock(&fLock);
    return findLocked(aId);
}

TControlSessionPtr TControlSessionManager::awaitControlSession(int aId, int aTimeoutMs)
{
    // A negative aTimeoutMs gives a deadline that never expires, so the wait ends only when the
    // session is listed or a stop comes.
    const QDeadlineTimer deadline(aTimeoutMs);
    QMutexLocker lock(&fLock);
    for (;;) {
        if (TControlSessionPtr session = findLocked(aId))
            return session;
        // On time-out or stop, one last lookup still returns a session listed at that moment.
        if (fStopping || !fListed.wait(&fLock, deadline))
            return findLocked(aId);
    }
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
            fListed.wakeAll();
            return;
        }
        // The lock is dropped while the old session stops, so its streams can reach
        // deleteControlSession, which takes fLock and wakes fRemoved.
        lock.unlock();
        listed->requestStop();
        lock.relock();
        // After the old session is removed, the loop looks again, since another session of the
        // same id may have been listed meanwhile.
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
    // The wake lets a createControlSession blocked on a removal go on and list its session.
    fSessions.clear();
    fRemoved.wakeAll();
}

void TControlSessionManager::stopControlSessions()
{
    QList<TControlSessionPtr> sessions;
    {
        QMutexLocker lock(&fLock);
        fStopping = true;
        fListed.wakeAll();
        sessions = fSessions;
    }
    // Stopped outside the manager's lock on a copy, so streams that unlist themselves as they end
    // do not block on it.
    for (const TControlSessionPtr& session : qAsConst(sessions))
        session->requestStop();
}
