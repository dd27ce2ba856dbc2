// The work-process supervisor counts its process as started when the process says that it serves its endpoint,
// notices at once a process that ends before saying so (and keeps the reason one gives for it), and ends its wait at
// once on a stop. A process that is silent past its settling time counts as started but not as serving, unless it
// says so later. The work processes here are this test program: started as a work process, it plays the part that
// the variable below names, and notes how old it is when it acts. Whether the supervisor heard the act or waited
// its settling time out shows in its flags, not in the time it took: a loaded machine may make that as long as it
// likes.
#include "process_utils_base.h"
#include "session_proccess_control_thread.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>

#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int Bound = 20000;
const char* const PartVariable = "QOV_TEST_WORK_PART";
// A file in which the process notes how old it is when it acts.
const char* const ActVariable = "QOV_TEST_WORK_ACT";
const QString NotReadyCause = QStringLiteral("cannot listen on its endpoint: a test says so");
// When a slow process says that it serves its endpoint.
constexpr int LateReadyMs = TSessionProccessControlThread::SettleMs + 500;
constexpr int SettleMs = TSessionProccessControlThread::SettleMs;
// An act noted this much before the settling time is up came before it, however late the supervisor looks: the
// system knows a process's start only to a clock tick, and an end follows its note a moment later.
constexpr int BeforeSettledMarginMs = 500;

// How long ago process aPid was made, from the system's own record of its start (at its fork, so no later than the
// supervisor's settling time began); -1 when it is not known.
qint64 processAgeMs(qint64 aPid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(aPid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = file.readAll();
    // The fields after the command's closing parenthesis, from the third on; the start time is the 22nd.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    const long ticks = ::sysconf(_SC_CLK_TCK);
    timespec now {};
    if (fields.size() < 20 || ticks <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return -1;
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000 - fields.at(19).toLongLong() * 1000 / ticks;
}

// The process notes how old it is as it acts.
void noteAct()
{
    QFile file(qEnvironmentVariable(ActVariable));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QByteArray::number(processAgeMs(::getpid())));
        file.close();
    }
}

// Runs before the work call would reach the real program. "ready": says at once that it serves its endpoint;
// "notready": says why it cannot, and ends; "ends": ends at once without a word; "silent": says nothing and waits to
// be ended; "late": says that it serves its endpoint a while after the settling time, and waits to be ended.
bool playWorkProcess()
{
    QFile file(QStringLiteral("/proc/self/cmdline"));
    const QByteArray part = qgetenv(PartVariable);
    if (part.isEmpty() || !file.open(QIODevice::ReadOnly)
        || !file.readAll().split('\0').contains(QByteArrayLiteral("-work")))
        return false;
    TChildProcessBase::takeReadyNotice();
    // The age is noted right after a word, and right before an end (which cannot note anything after it).
    if (part == "ends") {
        noteAct();
        ::_exit(0);
    }
    if (part == "notready") {
        TChildProcessBase::announceNotReady(NotReadyCause);
        noteAct();
        ::_exit(1);
    }
    if (part == "late")
        ::usleep(useconds_t(LateReadyMs) * 1000);
    if (part == "ready" || part == "late") {
        TChildProcessBase::announceReady();
        noteAct();
    }
    for (;;)
        ::pause();
}

[[maybe_unused]] const bool workPartPlayed = playWorkProcess();

bool processGone(qint64 aPid)
{
    return aPid <= 0 || (::kill(pid_t(aPid), 0) != 0 && errno == ESRCH);
}

// The age the process noted as it acted; -1 while it has not acted (or could not tell).
qint64 ageAtAct(const QString& aFile)
{
    QFile file(aFile);
    bool read = false;
    const qint64 age = file.open(QIODevice::ReadOnly) ? file.readAll().toLongLong(&read) : -1;
    return read ? age : -1;
}

} // namespace

class TestWorkSupervisor : public QObject
{
    Q_OBJECT
private slots:
    void init() { QVERIFY(fDir.isValid()); }
    void cleanup()
    {
        qunsetenv(PartVariable);
        qunsetenv(ActVariable);
    }

    void startedWhenTheProcessSaysSo_data();
    void startedWhenTheProcessSaysSo();
    void stopEndsTheWaitForTheWord();

private:
    QTemporaryDir fDir;
};

void TestWorkSupervisor::startedWhenTheProcessSaysSo_data()
{
    QTest::addColumn<QString>("part");
    QTest::addColumn<bool>("started");
    QTest::addColumn<bool>("atOnce"); // as the process acts, not when the settling time is up
    QTest::addColumn<QString>("cause");
    QTest::addColumn<bool>("serving"); // in the end: it has said that it serves its endpoint
    QTest::newRow("says it serves its endpoint") << "ready" << true << true << QString() << true;
    // Noticed at once, and never counted as started: it served nobody.
    QTest::newRow("ends without a word") << "ends" << false << true << QString() << false;
    QTest::newRow("says why it cannot serve") << "notready" << false << true << NotReadyCause << false;
    // A process that never says so still counts as started once the settling time is up, as before, but it is no
    // sign that it serves.
    QTest::newRow("says nothing") << "silent" << true << false << QString() << false;
    // One that says so after the settling time is heard all the same.
    QTest::newRow("says it serves its endpoint late") << "late" << true << false << QString() << true;
}

// The started flag follows the process's word: it is set the moment the process says that it serves its endpoint,
// and a process that ends first ends the supervisor at once. Without a word the settling time still bounds the wait.
// A process that a loaded machine keeps from acting within its settling time has counted as started by then; the
// flag then says nothing about its act, and only the rest is looked at.
void TestWorkSupervisor::startedWhenTheProcessSaysSo()
{
    QFETCH(QString, part);
    QFETCH(bool, started);
    QFETCH(bool, atOnce);
    QFETCH(QString, cause);
    QFETCH(bool, serving);
    const QString actFile = fDir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    qputenv(PartVariable, part.toLatin1());
    qputenv(ActVariable, actFile.toLocal8Bit());
    TSessionProccessControlThread supervisor(QStringLiteral("%1").arg(::getpid()));
    QSignalSpy startedSpy(&supervisor, &TSessionProccessControlThread::processStarted);
    QElapsedTimer timer;
    timer.start();
    supervisor.start();
    const bool startedSeen = supervisor.waitForProcessStarted(Bound);
    // Set together with the started flag when the word was heard; after it, when the settling time came first.
    const bool servingAtStart = supervisor.isServing();
    const qint64 elapsed = timer.elapsed();
    if (atOnce) {
        // The act may still be to come, when the settling time came first.
        QTRY_VERIFY_WITH_TIMEOUT(ageAtAct(actFile) >= 0, Bound);
        const qint64 age = ageAtAct(actFile);
        // Judged only when the process acted within its settling time, which began no earlier than its start: its
        // word counts it as started and serving at once, its end before a word never counts it as started. A
        // supervisor that waited the time out would count either as started, and neither as serving then.
        if (age < SettleMs - BeforeSettledMarginMs) {
            QCOMPARE(startedSeen, started);
            QCOMPARE(servingAtStart, started && serving);
        } else {
            qInfo() << "the process acted" << age << "ms after its start: a loaded machine";
        }
    } else {
        QCOMPARE(startedSeen, started);
        QVERIFY2(elapsed >= SettleMs - 1, qPrintable(QString::number(elapsed)));
    }
    QCOMPARE(supervisor.isStarted(), startedSeen);
    // The signal follows the flag on the supervisor's thread: it may come a moment after the wait has ended.
    QTRY_COMPARE_WITH_TIMEOUT(startedSpy.count(), startedSeen ? 1 : 0, Bound);

    if (!started) {
        QVERIFY(supervisor.wait(Bound));
        QCOMPARE(supervisor.processId(), qint64(0));
        QCOMPARE(supervisor.notReadyCause(), cause);
        QVERIFY(!supervisor.isServing());
        return;
    }
    QCOMPARE(supervisor.notReadyCause(), QString());
    if (serving) {
        QTRY_VERIFY_WITH_TIMEOUT(supervisor.isServing(), Bound);
    } else {
        QVERIFY(!supervisor.isServing());
    }
    // The started signal came once, also when the word came after the settling time.
    QCOMPARE(startedSpy.count(), 1);
    // A started process is watched until the stop, which ends it.
    const qint64 pid = supervisor.processId();
    QVERIFY(pid > 0);
    QVERIFY(!supervisor.isFinished());
    supervisor.requestStop();
    QVERIFY(supervisor.wait(Bound));
    QVERIFY(processGone(pid));
}

// A stop while the supervisor waits for the process's word ends the wait at once: the process is ended without
// having counted as started (a supervisor that waited out the settling time would have counted it).
void TestWorkSupervisor::stopEndsTheWaitForTheWord()
{
    qputenv(PartVariable, "silent");
    TSessionProccessControlThread supervisor(QStringLiteral("%1").arg(::getpid()));
    supervisor.start();
    QTRY_VERIFY_WITH_TIMEOUT(supervisor.processId() != 0 || supervisor.isFinished(), Bound);
    const qint64 pid = supervisor.processId();
    QVERIFY(pid > 0);
    const qint64 ageAtStop = processAgeMs(pid);
    supervisor.requestStop();
    QVERIFY(supervisor.wait(Bound));
    QVERIFY(processGone(pid));
    if (ageAtStop >= 0 && ageAtStop < SettleMs - BeforeSettledMarginMs) {
        QVERIFY2(!supervisor.isStarted(), qPrintable(QString::number(ageAtStop)));
        QVERIFY(!supervisor.waitForProcessStarted(Bound));
    } else
        qInfo() << "the stop came" << ageAtStop << "ms after the process's start, after its settling time";
}

QTEST_GUILESS_MAIN(TestWorkSupervisor)
#include "tst_work_supervisor.moc"
