// Supervised child processes, started for real: no inherited descriptor, output that never blocks the child, an
// end that cannot hang on a child that ignores its terminate signal, and the child's word that it is ready, or why
// it cannot serve.
#include <QtTest>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "process_utils_linux.h"
#include "stoppable_thread.h"
#include "road_process.h"

Q_DECLARE_METATYPE(TChildProcessBase::TReadiness)

namespace {

const QString Shell = QStringLiteral("/bin/sh");
constexpr int StartTimeout = 10000;
// Every child here ends within moments of being asked; this only bounds a test that fails.
constexpr int EndTimeout = 20000;
// This program, started with the argument, says as a child why it cannot serve: the cause in the variable.
const char* const NotReadyArgument = "-qov-not-ready";
const char* const NotReadyCauseVariable = "QOV_TEST_NOT_READY_CAUSE";

bool announceNotReadyIfAsked()
{
    QFile file(QStringLiteral("/proc/self/cmdline"));
    if (!file.open(QIODevice::ReadOnly) || !file.readAll().split('\0').contains(NotReadyArgument))
        return false;
    TChildProcessBase::takeReadyNotice();
    const bool told = TChildProcessBase::announceNotReady(QString::fromUtf8(qgetenv(NotReadyCauseVariable)));
    ::_exit(told ? 1 : 2);
}

[[maybe_unused]] const bool notReadyAnnounced = announceNotReadyIfAsked();

QByteArray fileBytes(const QString& aPath)
{
    QFile file(aPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool processGone(qint64 aPid)
{
    return aPid > 0 && ::kill(static_cast<pid_t>(aPid), 0) == -1 && errno == ESRCH;
}

// Points this process's standard output and error at a file while it lives, as a child inherits them at its
// start; the test's own streams come back afterwards.
class TStreamsToFile
{
public:
    explicit TStreamsToFile(const QString& aPath)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        fSavedOut = ::dup(STDOUT_FILENO);
        fSavedErr = ::dup(STDERR_FILENO);
        const int file = ::open(QFile::encodeName(aPath).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, STDOUT_FILENO);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
    ~TStreamsToFile()
    {
        ::dup2(fSavedOut, STDOUT_FILENO);
        ::dup2(fSavedErr, STDERR_FILENO);
        ::close(fSavedOut);
        ::close(fSavedErr);
    }

private:
    int fSavedOut = -1;
    int fSavedErr = -1;
};

} // namespace

class TestProcessUtils : public QObject
{
    Q_OBJECT
private slots:
    void startAndEnd_data();
    void startAndEnd();
    void noDescriptorOfThisProcessReachesChild_data();
    void noDescriptorOfThisProcessReachesChild();
    void outputNeverBlocksChild();
    void stopEndsChild_data();
    void stopEndsChild();
    void supervisorsStopEndsItsWait_data();
    void supervisorsStopEndsItsWait();
    void readyNotice_data();
    void readyNotice();
    void readyNoticeTakenOnlyFromTheParentsPipe_data();
    void readyNoticeTakenOnlyFromTheParentsPipe();
    void notReadyCauseReachesTheParent_data();
    void notReadyCauseReachesTheParent();
    void ownProgramRunsAsChild();
};

void TestProcessUtils::startAndEnd_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("started");
    QTest::newRow("ends by itself") << Shell << QStringList{"-c", "exit 3"} << true;
    QTest::newRow("missing program") << QStringLiteral("/nonexistent/qov-child") << QStringList() << false;
}

void TestProcessUtils::startAndEnd()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(bool, started);
    TChildProcess child;
    QCOMPARE(child.start(program, arguments, StartTimeout), started);
    QVERIFY(child.waitFinished(EndTimeout));
    QVERIFY(!child.isRunning());
    // One start per object.
    QVERIFY(!child.start(Shell, {"-c", "exit 0"}, StartTimeout));
}

void TestProcessUtils::noDescriptorOfThisProcessReachesChild_data()
{
    QTest::addColumn<bool>("guarded");
    QTest::newRow("supervised child") << true;
    // The same child started plainly does inherit it: the check below sees the fault it guards against.
    QTest::newRow("plain process, for contrast") << false;
}

void TestProcessUtils::noDescriptorOfThisProcessReachesChild()
{
    QFETCH(bool, guarded);
    const qovtest::HeldPipe pipe;
    QVERIFY(!pipe.target().isEmpty());
    // The child keeps what it was given at its start.
    const QStringList arguments{"-c", "exec sleep 600"};
    TChildProcess child;
    QProcess plain;
    qint64 pid = 0;
    if (guarded) {
        QVERIFY(child.start(Shell, arguments, StartTimeout));
        pid = child.processId();
    } else {
        plain.start(Shell, arguments);
        QVERIFY(plain.waitForStarted(StartTimeout));
        pid = plain.processId();
    }
    const auto endPlain = qScopeGuard([&plain] {
        plain.kill();
        plain.waitForFinished(EndTimeout);
    });
    QVERIFY(!qovtest::descriptorTargets(pid).isEmpty());
    QCOMPARE(pipe.isHeldBy(pid), !guarded);
}

// A child that writes far more than a pipe holds must still run to its end: its output is never left unread.
void TestProcessUtils::outputNeverBlocksChild()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString output = dir.filePath(QStringLiteral("output"));
    constexpr int Blocks = 512; // 512 KiB to each stream, eight times what a pipe holds
    const QString script = QStringLiteral("head -c %1 /dev/zero; head -c %1 /dev/zero >&2; echo done >&2")
                               .arg(Blocks * 1024);
    TChildProcess child;
    {
        const TStreamsToFile streams(output);
        QVERIFY(child.start(Shell, {"-c", script}, StartTimeout));
    }
    QVERIFY(child.waitFinished(EndTimeout));
    const QByteArray written = fileBytes(output);
    QCOMPARE(written.size(), 2 * Blocks * 1024 + 5);
    QVERIFY(written.endsWith("done\n"));
}

void TestProcessUtils::stopEndsChild_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("killDelay");
    QTest::addColumn<bool>("endsOnTerminate");
    // The trap runs once the short sleep in progress has ended, long before the kill would come.
    QTest::newRow("obeys terminate")
        << "trap 'echo terminated > \"$0\"; exit 0' TERM; while :; do sleep 0.05; done" << EndTimeout << true;
    // An ignored signal stays ignored across exec: the sleep never sees the terminate signal, and the kill
    // comes soon.
    QTest::newRow("ignores terminate") << "trap '' TERM; exec sleep 600" << 200 << false;
}

void TestProcessUtils::stopEndsChild()
{
    QFETCH(QString, script);
    QFETCH(int, killDelay);
    QFETCH(bool, endsOnTerminate);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString marker = dir.filePath(QStringLiteral("marker"));
    qint64 pid = 0;
    {
        TChildProcess child;
        QVERIFY(child.start(Shell, {"-c", script, marker}, StartTimeout));
        pid = child.processId();
        QVERIFY(pid > 0);
        // Still running after a while: it ends only when asked.
        QVERIFY(!child.waitFinished(300));
        child.stop(killDelay);
        QVERIFY(!child.isRunning());
        QVERIFY(processGone(pid));
    }
    QCOMPARE(fileBytes(marker), QByteArray(endsOnTerminate ? "terminated\n" : ""));

    // A child still running when its object goes is ended the same way.
    {
        TChildProcess child;
        QVERIFY(child.start(Shell, {"-c", script, dir.filePath(QStringLiteral("second"))}, StartTimeout));
        pid = child.processId();
        QVERIFY(!child.waitFinished(300));
    }
    QVERIFY(processGone(pid));
}

void TestProcessUtils::supervisorsStopEndsItsWait_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("stopAfterMs"); // -1: no stop
    QTest::addColumn<int>("waitMs");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<bool>("wakeOnly"); // the signal is woken instead of stopped
    QTest::newRow("child ends by itself") << "sleep 0.2" << -1 << -1 << true << false;
    QTest::newRow("supervisor stopped while the child runs") << "exec sleep 600" << 100 << -1 << false << false;
    QTest::newRow("supervisor stopped before the wait") << "exec sleep 600" << 0 << -1 << false << false;
    QTest::newRow("time up without a stop") << "exec sleep 600" << -1 << 200 << false << false;
    // Something else the supervisor watches has happened (a link of its own ended, say).
    QTest::newRow("supervisor woken while the child runs") << "exec sleep 600" << 100 << -1 << false << true;
}

// A supervisor waits for its child and for its own stop at once: whichever comes first ends the wait, and the
// child, if it still runs, is the supervisor's to end.
void TestProcessUtils::supervisorsStopEndsItsWait()
{
    QFETCH(QString, script);
    QFETCH(int, stopAfterMs);
    QFETCH(int, waitMs);
    QFETCH(bool, finished);
    QFETCH(bool, wakeOnly);
    TChildProcess child;
    QVERIFY(child.start(Shell, {"-c", script}, StartTimeout));
    TStopSignal stop;
    if (stopAfterMs == 0)
        stop.request();
    std::unique_ptr<QThread> stopper(QThread::create([&] {
        if (stopAfterMs > 0) {
            QThread::msleep(static_cast<unsigned long>(stopAfterMs));
            wakeOnly ? stop.wake() : stop.request();
        }
    }));
    stopper->start();
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(child.waitFinished(waitMs, stop), finished);
    QVERIFY(stopper->wait(10000));
    QCOMPARE(child.isRunning(), !finished);
    if (waitMs > 0)
        QVERIFY(timer.elapsed() >= waitMs - 1);
    child.stop(0);
    QVERIFY(!child.isRunning());
}

using TReadiness = TChildProcessBase::TReadiness;

void TestProcessUtils::readyNotice_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("stopAfterMs"); // -1: no stop
    QTest::addColumn<TReadiness>("readiness");
    QTest::addColumn<QString>("cause");
    const QString notice = QStringLiteral("printf x >&\"$%1\"; ").arg(TChildProcessBase::ReadyNoticeVariable);
    // The notice of one that cannot serve: byte 2, then the cause.
    const QString notReady =
        QStringLiteral("{ printf '\\002'; %2; } >&\"$%1\"; exit 1").arg(TChildProcessBase::ReadyNoticeVariable);
    QTest::newRow("child says it is ready") << notice + "exec sleep 600" << -1 << TReadiness::Ready << QString();
    QTest::newRow("child says so after a while")
        << "sleep 0.2; " + notice + "exec sleep 600" << -1 << TReadiness::Ready << QString();
    QTest::newRow("child ends without a word") << "sleep 0.1; exit 0" << -1 << TReadiness::Ended << QString();
    QTest::newRow("child runs without a word") << "exec sleep 600" << -1 << TReadiness::TimeUp << QString();
    QTest::newRow("supervisor stopped meanwhile") << "exec sleep 600" << 100 << TReadiness::Stopped << QString();
    QTest::newRow("child says why it cannot serve")
        << notReady.arg(QStringLiteral("printf 'no room'")) << -1 << TReadiness::NotReady << QStringLiteral("no room");
    QTest::newRow("child gives a cause past the longest kept")
        << notReady.arg(QStringLiteral("head -c 3000 /dev/zero | tr '\\0' c")) << -1 << TReadiness::NotReady
        << QString(TChildProcessBase::MaxCauseBytes, QLatin1Char('c'));
    QTest::newRow("child gives an empty cause")
        << notReady.arg(QStringLiteral("true")) << -1 << TReadiness::NotReady << QString();
}

// A child asked for a ready notice gets a descriptor of its own to say it on: the wait for it ends with the
// notice, the child's end, the supervisor's stop or the time, whichever comes first.
void TestProcessUtils::readyNotice()
{
    QFETCH(QString, script);
    QFETCH(int, stopAfterMs);
    QFETCH(TReadiness, readiness);
    QFETCH(QString, cause);
    // Longer than any child here takes to speak, unless it never does.
    const int waitMs = readiness == TReadiness::TimeUp ? 300 : EndTimeout;
    TChildProcess child;
    child.expectReadyNotice();
    // A shell that takes descriptor numbers of more than one digit.
    QVERIFY(child.start(QStringLiteral("/bin/bash"), {"-c", script}, StartTimeout));
    TStopSignal stop;
    std::unique_ptr<QThread> stopper(QThread::create([&] {
        if (stopAfterMs > 0) {
            QThread::msleep(static_cast<unsigned long>(stopAfterMs));
            stop.request();
        }
    }));
    stopper->start();
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(child.waitReady(waitMs, stop), readiness);
    QVERIFY(stopper->wait(10000));
    if (readiness == TReadiness::TimeUp)
        QVERIFY(timer.elapsed() >= waitMs - 1);
    QCOMPARE(child.notReadyCause(), cause);
    if (readiness == TReadiness::Ended || readiness == TReadiness::NotReady)
        QVERIFY(child.waitFinished(EndTimeout));
    else
        QVERIFY(child.isRunning());
    child.stop(0);
}

void TestProcessUtils::readyNoticeTakenOnlyFromTheParentsPipe_data()
{
    QTest::addColumn<QString>("given"); // what the variable names
    QTest::addColumn<bool>("taken");
    QTest::newRow("a pipe handed down") << "pipe" << true;
    QTest::newRow("a pipe kept from children") << "close-on-exec pipe" << false;
    QTest::newRow("a file") << "file" << false;
    QTest::newRow("the standard output") << "1" << false;
    QTest::newRow("no number") << "x3" << false;
}

// The child's side: the variable is taken at start, and only a pipe handed down (open across exec) is the
// parent's. The notice is one byte, after which the descriptor is closed; anything else the variable may name is
// left as it is.
void TestProcessUtils::readyNoticeTakenOnlyFromTheParentsPipe()
{
    QFETCH(QString, given);
    QFETCH(bool, taken);
    int ends[2] = {-1, -1};
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    int fd = -1;
    if (given == QLatin1String("pipe") || given == QLatin1String("close-on-exec pipe")) {
        QCOMPARE(::pipe2(ends, given == QLatin1String("pipe") ? 0 : O_CLOEXEC), 0);
        fd = ends[1];
    } else if (given == QLatin1String("file")) {
        fd = ::open(QFile::encodeName(dir.filePath(QStringLiteral("file"))).constData(), O_WRONLY | O_CREAT, 0600);
        QVERIFY(fd >= 0);
    }
    const auto closeAll = qScopeGuard([&] {
        for (int end : {ends[0], ends[1]}) {
            if (end >= 0)
                ::close(end);
        }
        if (given == QLatin1String("file"))
            ::close(fd);
    });
    qputenv(TChildProcessBase::ReadyNoticeVariable, fd >= 0 ? QByteArray::number(fd) : given.toLatin1());

    TChildProcessBase::takeReadyNotice();
    QVERIFY(!qEnvironmentVariableIsSet(TChildProcessBase::ReadyNoticeVariable));
    if (taken) // from now on kept from this process's own children
        QVERIFY(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    TChildProcessBase::announceReady();
    // Said once only.
    TChildProcessBase::announceReady();

    if (given == QLatin1String("file"))
        QCOMPARE(fileBytes(dir.filePath(QStringLiteral("file"))), QByteArray());
    if (fd < 0) {
        QVERIFY(::fcntl(STDOUT_FILENO, F_GETFD) >= 0);
        return;
    }
    if (ends[0] < 0) {
        QVERIFY(::fcntl(fd, F_GETFD) >= 0);
        return;
    }
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    char bytes[4] = {};
    if (taken) {
        QCOMPARE(::read(ends[0], bytes, sizeof(bytes)), ssize_t(1));
        // The notice's end is closed: the parent sees the pipe end.
        QCOMPARE(::read(ends[0], bytes, sizeof(bytes)), ssize_t(0));
        ends[1] = -1;
    } else {
        QCOMPARE(::read(ends[0], bytes, sizeof(bytes)), ssize_t(-1));
        QCOMPARE(errno, EAGAIN);
    }
}

void TestProcessUtils::notReadyCauseReachesTheParent_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("heard");
    QTest::newRow("a short cause") << QStringLiteral("cannot listen: écran occupé")
                                   << QStringLiteral("cannot listen: écran occupé");
    QTest::newRow("a cause past the longest kept") << QString(3 * TChildProcessBase::MaxCauseBytes, QLatin1Char('x'))
                                                   << QString(TChildProcessBase::MaxCauseBytes, QLatin1Char('x'));
}

// The child's own side: one that cannot serve tells its parent why (and says nothing itself); this process, which
// no parent asked, is told to say it itself.
void TestProcessUtils::notReadyCauseReachesTheParent()
{
    QFETCH(QString, cause);
    QFETCH(QString, heard);
    QVERIFY(!TChildProcessBase::announceNotReady(cause));
    qputenv(NotReadyCauseVariable, cause.toUtf8());
    const auto unset = qScopeGuard([] { qunsetenv(NotReadyCauseVariable); });
    TChildProcess child;
    child.expectReadyNotice();
    QVERIFY(child.startRole({QString::fromLatin1(NotReadyArgument)}, StartTimeout));
    TStopSignal stop;
    QCOMPARE(child.waitReady(EndTimeout, stop), TReadiness::NotReady);
    QCOMPARE(child.notReadyCause(), heard);
    QVERIFY(child.waitFinished(EndTimeout));
}

// The program's own file is what every role runs; this test program stands in for it.
void TestProcessUtils::ownProgramRunsAsChild()
{
    QCOMPARE(TChildProcessBase::ownProgram(), QCoreApplication::applicationFilePath());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString output = dir.filePath(QStringLiteral("output"));
    TChildProcess child;
    {
        const TStreamsToFile streams(output);
        QVERIFY(child.startRole({QStringLiteral("-functions")}, StartTimeout));
    }
    QVERIFY(child.waitFinished(EndTimeout));
    // Qt Test's own listing of this program's test functions.
    QVERIFY2(fileBytes(output).contains("ownProgramRunsAsChild()"), fileBytes(output).constData());
}

QTEST_GUILESS_MAIN(TestProcessUtils)
#include "tst_process_utils.moc"
