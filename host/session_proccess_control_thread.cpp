// TSessionProccessControlThread: the work process's start, its watch, and its end on request.
#include "session_proccess_control_thread.h"

#include "process_utils_linux.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QScopeGuard>

namespace {

constexpr int StartedPollMs = 100;
constexpr int StopCheckMs = 100;

} // namespace

TSessionProccessControlThread::TSessionProccessControlThread(QString aId)
    : fId(std::move(aId))
{
}

TSessionProccessControlThread::~TSessionProccessControlThread()
{
    requestInterruption();
    wait();
}

bool TSessionProccessControlThread::waitForProcessStarted(int aTimeoutMs)
{
    const QDeadlineTimer deadline(aTimeoutMs > 0 ? aTimeoutMs : -1);
    for (;;) {
        if (fStarted)
            return true;
        if (!isRunning() || isFinished())
            return false;
        if (aTimeoutMs > 0 && deadline.hasExpired())
            return fStarted;
        wait(QDeadlineTimer(qMin<qint64>(StartedPollMs, deadline.isForever() ? StartedPollMs
                                                                                  : qMax<qint64>(deadline.remainingTime(), 1))));
    }
}

void TSessionProccessControlThread::run()
{
    TChildProcess work;
    if (!work.startRole({QStringLiteral("-work"), QStringLiteral("-ipc"), fId}, StartTimeoutMs))
        return;
    fProcessId = work.processId();
    const auto forget = qScopeGuard([this] { fProcessId = 0; });

    // The settling pause gives way to a stop at once: the process is then ended without having counted as started.
    const QDeadlineTimer settle(SettleMs);
    while (!settle.hasExpired() && !isInterruptionRequested())
        QThread::msleep(static_cast<unsigned long>(qMin<qint64>(StopCheckMs, qMax<qint64>(settle.remainingTime(), 1))));
    if (!isInterruptionRequested())
        fStarted = true;

    // Watched in short steps rather than whole polls, so that a stop is acted on at once.
    for (;;) {
        if (work.waitFinished(StopCheckMs)) {
            qDebug() << "TSessionProccessControlThread finished";
            return;
        }
        if (isInterruptionRequested())
            work.stop(KillDelayMs);
    }
}
