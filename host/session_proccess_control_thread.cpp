// TSessionProccessControlThread: the work process's start, its watch, and its end on request.
#include "session_proccess_control_thread.h"

#include "process_utils_linux.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QMutexLocker>
#include <QScopeGuard>

TSessionProccessControlThread::TSessionProccessControlThread(QString aId)
    : fId(std::move(aId))
{
}

TSessionProccessControlThread::~TSessionProccessControlThread()
{
    requestStop();
    wait();
}

bool TSessionProccessControlThread::waitForProcessStarted(int aTimeoutMs)
{
    const QDeadlineTimer deadline(aTimeoutMs > 0 ? aTimeoutMs : -1);
    QMutexLocker lock(&fStateLock);
    for (;;) {
        if (fStarted)
            return true;
        if (!isRunning() || fEnded)
            return false;
        if (deadline.hasExpired())
            return fStarted;
        fStateChanged.wait(&fStateLock, deadline);
    }
}

QString TSessionProccessControlThread::notReadyCause() const
{
    QMutexLocker lock(&fStateLock);
    return fNotReadyCause;
}

void TSessionProccessControlThread::setState(bool aStarted, bool aServing, bool aEnded)
{
    bool firstStart = false;
    {
        QMutexLocker lock(&fStateLock);
        firstStart = aStarted && !fStarted;
        fStarted = fStarted || aStarted;
        fServing = fServing || aServing;
        fEnded = fEnded || aEnded;
        fStateChanged.wakeAll();
    }
    if (firstStart)
        emit processStarted();
}

void TSessionProccessControlThread::run()
{
    const auto ended = qScopeGuard([this] { setState(false, false, true); });
    TChildProcess work;
    work.expectReadyNotice();
    if (!work.startRole({QStringLiteral("-work"), QStringLiteral("-ipc"), fId}, StartTimeoutMs))
        return;
    fProcessId = work.processId();
    const auto forget = qScopeGuard([this] { fProcessId = 0; });

    // Started once the process says that it serves its endpoint, or when the settling time is up; a stop ends the
    // wait and the process is then ended without having counted as started. One that is slow to say so is still
    // heard a while: only its word counts as serving.
    TChildProcess::TReadiness readiness = work.waitReady(SettleMs, stopSignal());
    if (readiness == TChildProcess::TReadiness::TimeUp) {
        setState(true, false, false);
        readiness = work.waitReady(LateWordMs, stopSignal());
    }
    if (readiness == TChildProcess::TReadiness::Ready) {
        setState(true, true, false);
    } else if (readiness == TChildProcess::TReadiness::NotReady) {
        QMutexLocker lock(&fStateLock);
        fNotReadyCause = work.notReadyCause();
    }

    for (;;) {
        if (work.waitFinished(-1, stopSignal())) {
            qDebug() << "TSessionProccessControlThread finished";
            return;
        }
        if (isStopRequested())
            work.stop(KillDelayMs);
    }
}
