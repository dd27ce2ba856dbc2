// IdHostProcess: the program under unshare with an isolated environment.
#include "idserver_host.h"

#include <QDir>

namespace qovtest {

IdHostProcess::IdHostProcess()
{
    QDir().mkpath(fEnv.configDir());
    fProcess.setProcessChannelMode(QProcess::MergedChannels);
}

IdHostProcess::~IdHostProcess()
{
    stop();
}

QString IdHostProcess::optionsPath() const
{
    return fEnv.configDir() + QStringLiteral("host_settings.xml");
}

bool IdHostProcess::start()
{
    QProcessEnvironment env = fEnv.environment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), fEnv.dataHome());
    fProcess.setProcessEnvironment(env);
    fProcess.start(QStringLiteral("unshare"), {QStringLiteral("-i"), QStringLiteral("-p"), QStringLiteral("-f"),
                                                QStringLiteral("--kill-child"), hostBinary()});
    return fProcess.waitForStarted(5000);
}

void IdHostProcess::stop()
{
    stopProcess(fProcess);
}

QByteArray IdHostProcess::output()
{
    fOutput += fProcess.readAll();
    return fOutput;
}

} // namespace qovtest
