// TSessionProccessControlThread: the work process's start, its watch, and its end on request.
#include "session_proccess_control_thread.h"

#include "process_utils_linux.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QScopeGuard>

namespace {

constexpr int StartedPollMs = 100;

} // namespace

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
    if (pause(SettleMs))
        fStarted = true;

    for (;;) {
        if (work.waitFinished(WatchMs)) {
            qDebug() << "TSessionProccessControlThread finished";
            return;
        }
        if (isStopRequested())
            work.stop(KillDelayMs);
    }
}
