// The work-process supervisor counts its process as started when the process says that it serves its endpoint,
// notices at once a process that ends before saying so (and keeps the reason one gives for it), and ends its wait at
// once on a stop. The work processes here are this test program: started as a work process, it plays the part that
// the variable below names.
#include "process_utils_base.h"
#include "session_proccess_control_thread.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <cerrno>

#include <signal.h>
#include <unistd.h>

namespace {

constexpr int Bound = 20000;
const char* const PartVariable = "QOV_TEST_WORK_PART";
const QString NotReadyCause = QStringLiteral("cannot listen on its endpoint: a test says so");

// Runs before the work call would reach the real program. "ready": says at once that it serves its endpoint;
// "notready": says why it cannot, and ends; "ends": ends at once without a word; "silent": says nothing and waits to
// be ended.
bool playWorkProcess()
{
    QFile file(QStringLiteral("/proc/self/cmdline"));
    const QByteArray part = qgetenv(PartVariable);
    if (part.isEmpty() || !file.open(QIODevice::ReadOnly)
        || !file.readAll().split('\0').contains(QByteArrayLiteral("-work")))
        return false;
    TChildProcessBase::takeReadyNotice();
    if (part == "ends")
        ::_exit(0);
    if (part == "notready") {
        TChildProcessBase::announceNotReady(NotReadyCause);
        ::_exit(1);
    }
    if (part == "ready")
        TChildProcessBase::announceReady();
    for (;;)
        ::pause();
}

[[maybe_unused]] const bool workPartPlayed = playWorkProcess();

bool processGone(qint64 aPid)
{
    return aPid <= 0 || (::kill(pid_t(aPid), 0) != 0 && errno == ESRCH);
}

} // namespace

class TestWorkSupervisor : public QObject
{
    Q_OBJECT
private slots:
    void cleanup() { qunsetenv(PartVariable); }

    void startedWhenTheProcessSaysSo_data();
    void startedWhenTheProcessSaysSo();
    void stopEndsTheWaitForTheWord();
};

void TestWorkSupervisor::startedWhenTheProcessSaysSo_data()
{
    QTest::addColumn<QString>("part");
    QTest::addColumn<bool>("started");
    QTest::addColumn<bool>("atOnce"); // well before the settling time is up
    QTest::addColumn<QString>("cause");
    QTest::newRow("says it serves its endpoint") << "ready" << true << true << QString();
    // Noticed at once, and never counted as started: it served nobody.
    QTest::newRow("ends without a word") << "ends" << false << true << QString();
    QTest::newRow("says why it cannot serve") << "notready" << false << true << NotReadyCause;
    // A process that never says so still counts as started once the settling time is up, as before.
    QTest::newRow("says nothing") << "silent" << true << false << QString();
}

// The started flag follows the process's word: it is set the moment the process says that it serves its endpoint,
// and a process that ends first ends the supervisor at once. Without a word the settling time still bounds the wait.
void TestWorkSupervisor::startedWhenTheProcessSaysSo()
{
    QFETCH(QString, part);
    QFETCH(bool, started);
    QFETCH(bool, atOnce);
    QFETCH(QString, cause);
    qputenv(PartVariable, part.toLatin1());
    TSessionProccessControlThread supervisor(QStringLiteral("%1").arg(::getpid()));
    QSignalSpy startedSpy(&supervisor, &TSessionProccessControlThread::processStarted);
    QElapsedTimer timer;
    timer.start();
    supervisor.start();
    QCOMPARE(supervisor.waitForProcessStarted(Bound), started);
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(supervisor.isStarted(), started);
    // The signal follows the flag on the supervisor's thread: it may come a moment after the wait has ended.
    QTRY_COMPARE_WITH_TIMEOUT(startedSpy.count(), started ? 1 : 0, Bound);
    if (atOnce)
        QVERIFY2(elapsed < TSessionProccessControlThread::SettleMs, qPrintable(QString::number(elapsed)));
    else
        QVERIFY2(elapsed >= TSessionProccessControlThread::SettleMs - 1, qPrintable(QString::number(elapsed)));

    if (!started) {
        QVERIFY(supervisor.wait(Bound));
        QCOMPARE(startedSpy.count(), 0);
        QCOMPARE(supervisor.processId(), qint64(0));
        QCOMPARE(supervisor.notReadyCause(), cause);
        return;
    }
    QCOMPARE(supervisor.notReadyCause(), QString());
    // A started process is watched until the stop, which ends it.
    const qint64 pid = supervisor.processId();
    QVERIFY(pid > 0);
    QVERIFY(!supervisor.isFinished());
    supervisor.requestStop();
    QVERIFY(supervisor.wait(Bound));
    QVERIFY(processGone(pid));
}

// A stop while the supervisor waits for the process's word ends the wait at once: the process is ended without
// having counted as started.
void TestWorkSupervisor::stopEndsTheWaitForTheWord()
{
    qputenv(PartVariable, "silent");
    TSessionProccessControlThread supervisor(QStringLiteral("%1").arg(::getpid()));
    QElapsedTimer timer;
    timer.start();
    supervisor.start();
    QTRY_VERIFY_WITH_TIMEOUT(supervisor.processId() != 0 || supervisor.isFinished(), Bound);
    const qint64 pid = supervisor.processId();
    QVERIFY(pid > 0);
    supervisor.requestStop();
    QVERIFY(supervisor.wait(Bound));
    QVERIFY2(timer.elapsed() < TSessionProccessControlThread::SettleMs, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!supervisor.isStarted());
    QVERIFY(!supervisor.waitForProcessStarted(Bound));
    QVERIFY(processGone(pid));
}

QTEST_GUILESS_MAIN(TestWorkSupervisor)
#include "tst_work_supervisor.moc"
