// TChildProcessBase: starting, watching and ending one child process.
#include "process_utils_base.h"

#include <QCoreApplication>
#include <QProcess>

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
