// IdHostProcess: the program under unshare with an isolated environment.
#include "idserver_host.h"

#include <QDir>
#include <QTest>

#include <X11/Xlib.h>

namespace qovtest {

namespace {

// An X server with no client left resets, and while it does it refuses whoever opens the display, so a program
// started just as the one before it (and its tray) went would end at once. A desktop session always has clients of
// its own; this process stands in for them with one connection, opened before the first program and kept to its own
// end, so that programs started one after another always find their display.
void holdDisplay()
{
    static Display* const display = XOpenDisplay(nullptr);
    Q_UNUSED(display)
}

} // namespace

IdHostProcess::IdHostProcess()
{
    QDir().mkpath(fEnv.configDir());
    fProcess.setProcessChannelMode(QProcess::MergedChannels);
}

IdHostProcess::~IdHostProcess()
{
    stop();
    // What the program said is the first thing to read when a case failed.
    if (QTest::currentTestFailed())
        qInfo().noquote() << "The program wrote:" << QString::fromLocal8Bit(output());
}

QString IdHostProcess::optionsPath() const
{
    return fEnv.configDir() + QStringLiteral("host_settings.xml");
}

bool IdHostProcess::start()
{
    holdDisplay();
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
