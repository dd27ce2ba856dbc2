// Fixtures for tests that start the program's roles: a private machine for the markers, started
// programs that end with their test, and the refusal box seen through the X server.
#pragma once

#include <QApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QtTest>

#include <cstdio>

namespace qovtest {

// Gives this test process, and every process it starts, a machine of its own for the markers: a
// private System V IPC namespace (the machine-wide marker is shared by every process otherwise) and
// a private TMPDIR, where the framework keeps the files its shared-memory keys derive from. Must be
// made before any thread or application object exists.
class StartupMachine
{
public:
    StartupMachine();
    ~StartupMachine();
    StartupMachine(const StartupMachine&) = delete;
    StartupMachine& operator=(const StartupMachine&) = delete;
    bool isReady() const { return fError.isEmpty(); }
    QString error() const { return fError; }

private:
    QString fDir;
    QString fError;
};

// One started role of the program; a role still running when the object goes is killed and awaited.
class StartedProgram
{
public:
    StartedProgram(const QStringList& aArguments, const QProcessEnvironment& aEnvironment);
    ~StartedProgram();
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    bool isRunning() const { return fProcess.state() != QProcess::NotRunning; }
    qint64 pid() const { return fProcess.processId(); }
    // True when the program ended by itself within the time and with a normal exit.
    bool waitForNormalExit(int aTimeout);
    int exitCode() const { return fProcess.exitCode(); }
    void terminate() { fProcess.terminate(); }
    void kill() { fProcess.kill(); }
    QString errorOutput();

    // The first visible top-level window of this process with exactly that title; 0 when none.
    qulonglong findWindow(const QString& aTitle) const;
    qulonglong waitForWindow(const QString& aTitle, int aTimeout) const;

private:
    mutable QProcess fProcess;
    QByteArray fErrors;
};

// Sends one key to a window once it has the focus (keys reach only a focused window); false when
// the window could not be focused.
bool sendKey(qulonglong aWindow, const QString& aKey);

} // namespace qovtest

// A Qt Test main that first moves the test onto its own machine for the markers.
#define QOV_STARTUP_TEST_MAIN(TestObject)                                                        \
    int main(int argc, char** argv)                                                              \
    {                                                                                            \
        qovtest::StartupMachine machine;                                                         \
        if (!machine.isReady()) {                                                                \
            std::fprintf(stderr, "%s\n", qPrintable(machine.error()));                           \
            return 1;                                                                            \
        }                                                                                        \
        QApplication app(argc, argv);                                                            \
        TestObject test;                                                                         \
        return QTest::qExec(&test, argc, argv);                                                  \
    }
