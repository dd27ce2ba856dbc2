// Shared test fixtures: a private X server and an isolated environment for the program.
#include "test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QUuid>

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace qovtest {

QString hostBinary()
{
    const QByteArray fromEnv = qgetenv("QOV_HOST_BIN");
    return fromEnv.isEmpty() ? QStringLiteral(QOV_HOST_BIN) : QString::fromLocal8Bit(fromEnv);
}

void stopProcess(QProcess& aProcess, int aTimeout)
{
    if (aProcess.state() == QProcess::NotRunning)
        return;
    aProcess.terminate();
    if (!aProcess.waitForFinished(aTimeout)) {
        aProcess.kill();
        aProcess.waitForFinished(aTimeout);
    }
}

TestXvfb::TestXvfb(const QStringList& aExtraArgs, const QString& aScreen)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return;
    // The server writes its display number to the inherited descriptor. It never resets: a server that resets
    // when its last client leaves closes a client that connects meanwhile, and a test's programs come and go.
    QStringList args{QStringLiteral("-displayfd"), QString::number(fds[1]), QStringLiteral("-screen"),
                     QStringLiteral("0"), aScreen, QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                     QStringLiteral("-noreset")};
    args += aExtraArgs;
    // Extra arguments that with-xvfb gives its own server (a test registered again without an extension).
    args += QProcess::splitCommand(qEnvironmentVariable("QOV_XVFB_ARGS"));
    fServer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Under with-xvfb the test has a network namespace of its own, and the servers stay in the machine's, where
    // their display numbers are unique (see with-xvfb).
    const QString serverNetwork = qEnvironmentVariable("QOV_TEST_X_NETNS");
    if (serverNetwork.isEmpty())
        fServer.start(QStringLiteral("Xvfb"), args);
    else
        fServer.start(QStringLiteral("nsenter"),
                      QStringList{QStringLiteral("--net=") + serverNetwork, QStringLiteral("Xvfb")} + args);
    ::close(fds[1]);
    // Bounded: a server that hangs before it writes must not hold the test for good.
    QByteArray number;
    QElapsedTimer timer;
    timer.start();
    char c = 0;
    for (;;) {
        const qint64 left = 10000 - timer.elapsed();
        pollfd readable{fds[0], POLLIN, 0};
        const int ready = left > 0 ? ::poll(&readable, 1, int(left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready != 1 || ::read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number.append(c);
    }
    ::close(fds[0]);
    if (!number.isEmpty())
        fDisplay = QStringLiteral(":") + QString::fromLatin1(number);
}

TestXvfb::~TestXvfb()
{
    stopProcess(fServer, 3000);
}

IsolatedEnv::IsolatedEnv()
    : fUser(QStringLiteral("qovtest") + QUuid::createUuid().toString(QUuid::Id128).left(12))
{
}

QString IsolatedEnv::configDir() const
{
    return fDataDir.path() + QStringLiteral("/QOV Host/");
}

QProcessEnvironment IsolatedEnv::environment(const QString& aDisplay) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("USER"), fUser);
    env.insert(QStringLiteral("XDG_DATA_HOME"), fDataDir.path());
    if (!aDisplay.isEmpty())
        env.insert(QStringLiteral("DISPLAY"), aDisplay);
    return env;
}

} // namespace qovtest
