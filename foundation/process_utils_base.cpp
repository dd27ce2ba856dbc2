// TChildProcessBase: starting, watching and ending one child process.
#include "process_utils_base.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>

#include "stoppable_thread.h"

TChildProcessBase::TChildProcessBase() = default;

TChildProcessBase::~TChildProcessBase()
{
    stop();
}

QString TChildProcessBase::ownProgram()
{
    return QCoreApplication::applicationFilePath();
}

bool TChildProcessBase::start(const QString& aProgram, const QStringList& aArguments, int aStartTimeoutMs)
{
    if (fProcess)
        return false;
    fProcess = makeProcess();
    fProcess->setProcessChannelMode(QProcess::ForwardedChannels);
    fProcess->start(aProgram, aArguments, QIODevice::ReadWrite);
    if (fProcess->waitForStarted(aStartTimeoutMs))
        return true;
    // A start that is merely slow must not leave a child nobody watches.
    stop();
    return false;
}

bool TChildProcessBase::startRole(const QStringList& aArguments, int aStartTimeoutMs)
{
    return start(ownProgram(), aArguments, aStartTimeoutMs);
}

bool TChildProcessBase::isRunning() const
{
    return fProcess && fProcess->state() != QProcess::NotRunning;
}

qint64 TChildProcessBase::processId() const
{
    return fProcess ? fProcess->processId() : 0;
}

bool TChildProcessBase::waitFinished(int aTimeoutMs)
{
    if (!isRunning())
        return true;
    return fProcess->waitForFinished(aTimeoutMs) || !isRunning();
}

bool TChildProcessBase::waitFinished(int aTimeoutMs, const TStopSignal& aStop)
{
    // The child's end wakes the wait; a stop cannot, so the wait looks at it between short slices.
    QDeadlineTimer deadline(QDeadlineTimer::Forever);
    if (aTimeoutMs >= 0)
        deadline.setRemainingTime(aTimeoutMs);
    while (isRunning()) {
        if (aStop.isRequested() || deadline.hasExpired())
            return false;
        const qint64 left = deadline.isForever() ? StopCheckMs : deadline.remainingTime();
        fProcess->waitForFinished(static_cast<int>(qBound<qint64>(1, left, StopCheckMs)));
    }
    return true;
}

void TChildProcessBase::stop(int aKillDelayMs)
{
    if (!isRunning())
        return;
    fProcess->terminate();
    if (waitFinished(aKillDelayMs))
        return;
    fProcess->kill();
    // A killed child ends at once; the wait only collects it.
    fProcess->waitForFinished(-1);
}
