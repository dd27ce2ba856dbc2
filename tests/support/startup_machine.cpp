// Fixtures for tests that start the program's roles.
#include "startup_machine.h"

#include "test_support.h"

#include <QDir>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>

namespace qovtest {

namespace {

// Runs a helper tool and returns its standard output. A tool still running after 5 s is killed and
// briefly awaited, and the result is an empty string, which the callers read as "nothing found".
QString runTool(const QString& aProgram, const QStringList& aArguments)
{
    QProcess tool;
    tool.start(aProgram, aArguments);
    if (!tool.waitForFinished(5000)) {
        tool.kill();
        tool.waitForFinished(1000);
        return QString();
    }
    return QString::fromLocal8Bit(tool.readAllStandardOutput());
}

} // namespace

StartupMachine::StartupMachine()
{
    // The new IPC namespace is inherited by every child started later. On failure only fError is
    // set, so isReady() turns false and the test main quits before any application object exists.
    if (::unshare(CLONE_NEWIPC) != 0) {
        fError = QStringLiteral("cannot enter a private IPC namespace: ") + QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    // mkdtemp fills in the trailing XXXXXX in place, so afterwards pattern holds the real folder
    // path that fDir and the runtime folder derive from.
    QByteArray pattern = QDir::tempPath().toLocal8Bit() + "/qov-machine-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        fError = QStringLiteral("cannot make a private temporary folder");
        return;
    }
    fDir = QString::fromLocal8Bit(pattern);
    // TMPDIR and XDG_RUNTIME_DIR are set in this process's own environment, so QDir::tempPath()
    // and every program started later see the private folders.
    const QByteArray runtime = pattern + "/runtime";
    QDir().mkpath(QString::fromLocal8Bit(runtime));
    // Mode 0700 (owner read, write and search only) is the mode the XDG base-directory rules
    // require of a runtime folder.
    QFile::setPermissions(QString::fromLocal8Bit(runtime), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                               | QFileDevice::ExeOwner);
    ::setenv("TMPDIR", pattern.constData(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.constData(), 1);
}

StartupMachine::~StartupMachine()
{
    // fDir stays empty when construction stopped before mkdtemp succeeded, so nothing is removed
    // then.
    if (!fDir.isEmpty())
        QDir(fDir).removeRecursively();
}

StartedProgram::StartedProgram(const QStringList& aArguments, const QProcessEnvironment& aEnvironment)
{
    fProcess.setProcessEnvironment(aEnvironment);
    fProcess.setProcessChannelMode(QProcess::SeparateChannels);
    // A failed start is not reported here; the caller sees it through isRunning() or pid().
    fProcess.start(hostBinary(), aArguments);
    fProcess.waitForStarted(5000);
}

StartedProgram::~StartedProgram()
{
    if (fProcess.state() != QProcess::NotRunning) {
        fProcess.kill();
        fProcess.waitForFinished(5000);
    }
}

bool StartedProgram::waitForNormalExit(int aTimeout)
{
    // A process that has already ended skips the wait, and exitStatus() then tells a crash from a
    // normal end. The exit code is left to exitCode().
    if (fProcess.state() != QProcess::NotRunning && !fProcess.waitForFinished(aTimeout))
        return false;
    return fProcess.exitStatus() == QProcess::NormalExit;
}

QString StartedProgram::errorOutput()
{
    // Standard error is drained into fErrors, so each call returns everything written so far
    // rather than only the newest part.
    fErrors += fProcess.readAllStandardError();
    return QString::fromLocal8Bit(fErrors);
}

qulonglong StartedProgram::findWindow(const QString& aTitle) const
{
    // The escaped title is anchored with ^ and $, so xdotool's name pattern matches only the whole
    // title. The --pid and --onlyvisible options limit the search to this process's shown windows.
    const QString found = runTool(QStringLiteral("xdotool"),
                                  {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                   QString::number(pid()), QStringLiteral("--name"),
                                   QLatin1Char('^') + QRegularExpression::escape(aTitle) + QLatin1Char('$')});
    const QStringList ids = found.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // With several matches only the first listed id counts. Unparsable output also converts to 0,
    // the same as no window.
    return ids.isEmpty() ? 0 : ids.first().toULongLong();
}

qulonglong StartedProgram::waitForWindow(const QString& aTitle, int aTimeout) const
{
    qulonglong window = 0;
    // Each try stores its result in window. The wait also stops when the process has ended, and
    // window is then 0, so a dead program returns 0 at once instead of using up aTimeout.
    const bool seen = QTest::qWaitFor([&] { return (window = findWindow(aTitle)) != 0 || !isRunning(); }, aTimeout);
    return seen ? window : 0;
}

bool sendKey(qulonglong aWindow, const QString& aKey)
{
    const QString id = QString::number(aWindow);
    // --sync waits until the focus has moved. The getwindowfocus check then compares the decimal
    // ids, because a window manager may refuse the focus.
    runTool(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
    if (runTool(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus")}).trimmed() != id)
        return false;
    // A real press and release through the focus: a key sent to a window by event leaves its
    // release undelivered once the press has closed that window, and the key then repeats into
    // whatever window comes next.
    QProcess key;
    key.start(QStringLiteral("xdotool"), {QStringLiteral("key"), aKey});
    // The key counts as sent only when xdotool ends within 5 s with exit code 0.
    return key.waitForFinished(5000) && key.exitCode() == 0;
}

} // namespace qovtest
