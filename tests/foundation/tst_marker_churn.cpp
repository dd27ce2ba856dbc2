// Single-instance markers under churn: while one process starts and ends a marker again and again and another
// probes it (or starts its own, or probes it as the previous build did), both must keep going. Neither may be
// left waiting for ever on a lock behind the marker.
#include <QtTest>

#include <QElapsedTimer>
#include <QProcess>
#include <QSharedMemory>
#include <QUuid>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "app_instance_thread.h"

namespace {

const char* const ChurnRole = "--marker-churn";
const char* const ProbeRole = "--marker-probe";
// What the second process does at each step.
const char* const ProbeExistence = "existence";
const char* const ProbeHeartbeat = "heartbeat";
const char* const ProbeOwner = "owner";
const char* const ProbeFramework = "framework";
// How long both roles run together, and the longest pause in a role's progress that still counts as going on:
// each step takes well under a millisecond of work, so a pause this long means a step that no longer ends.
constexpr int RunMs = 10000;
constexpr int StallMs = 5000;
constexpr int ReportMs = 100;
// The owner's pause between starting a marker and ending it.
constexpr int MarkerLifeUs = 2000;

// Starts a marker and ends it a moment later, as a role that starts and is ended at once.
void churnMarker(const QString& aName)
{
    TAppInstanceThread marker(aName, TAppInstanceThread::InstanceValue);
    marker.start();
    ::usleep(MarkerLifeUs);
    marker.requestStop();
    marker.wait();
}

// One step of the second process.
void probeMarker(const char* aKind, const QString& aName)
{
    if (std::strcmp(aKind, ProbeExistence) == 0) {
        TAppInstanceThread::isMutexExists(aName);
    } else if (std::strcmp(aKind, ProbeHeartbeat) == 0) {
        // The churned marker never lives to its first heartbeat, so this is one reading of it.
        TAppInstanceThread::isMutexAlive(aName, 1);
    } else if (std::strcmp(aKind, ProbeOwner) == 0) {
        churnMarker(aName);
    } else {
        // The previous build's look at a marker, under the framework's lock.
        QSharedMemory memory(aName);
        if (memory.attach())
            memory.detach();
    }
}

// A role of the child process: repeats its step until it is killed, and writes its step count every ReportMs.
int runRole(const char* aRole, const char* aKind, const QString& aName)
{
    std::atomic<long> steps {0};
    std::thread reporter([&steps] {
        for (;;) {
            char line[32];
            const int length = std::snprintf(line, sizeof line, "steps %ld\n", steps.load());
            if (::write(STDOUT_FILENO, line, static_cast<size_t>(length)) != length)
                std::_Exit(1);
            ::usleep(ReportMs * 1000);
        }
    });
    reporter.detach();
    const bool churn = std::strcmp(aRole, ChurnRole) == 0;
    for (;;) {
        if (churn)
            churnMarker(aName);
        else
            probeMarker(aKind, aName);
        ++steps;
    }
}

// A child running one role, and what its reports tell.
class TRoleProcess
{
public:
    TRoleProcess(const char* aRole, const QString& aKind, const QString& aName)
        : fRole(QString::fromLatin1(aRole) + QLatin1Char(' ') + aKind)
    {
        fProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        fProcess.start(QCoreApplication::applicationFilePath(), QStringList {QString::fromLatin1(aRole), aKind, aName});
        fSinceProgress.start();
    }
    ~TRoleProcess()
    {
        fProcess.kill();
        fProcess.waitForFinished();
    }
    bool started() { return fProcess.waitForStarted(); }
    // Reads the reports that came in; the longest time seen without progress so far.
    qint64 longestStall()
    {
        fPending += fProcess.readAllStandardOutput();
        int end = 0;
        while ((end = fPending.indexOf('\n')) >= 0) {
            const QByteArray line = fPending.left(end);
            fPending.remove(0, end + 1);
            const long steps = line.mid(line.indexOf(' ') + 1).toLong();
            if (steps > fSteps) {
                fSteps = steps;
                fSinceProgress.restart();
            }
        }
        fLongest = qMax(fLongest, fSinceProgress.elapsed());
        return fLongest;
    }
    long steps() const { return fSteps; }
    QString role() const { return fRole; }

private:
    QString fRole;
    QProcess fProcess;
    QByteArray fPending;
    long fSteps = 0;
    QElapsedTimer fSinceProgress;
    qint64 fLongest = 0;
};

} // namespace

class TestMarkerChurn : public QObject
{
    Q_OBJECT

private slots:
    void ownerAndProbeKeepGoing_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("existence probes") << QString::fromLatin1(ProbeExistence);
        QTest::newRow("heartbeat readings") << QString::fromLatin1(ProbeHeartbeat);
        QTest::newRow("a second owner") << QString::fromLatin1(ProbeOwner);
        QTest::newRow("the previous build's probes") << QString::fromLatin1(ProbeFramework);
    }

    void ownerAndProbeKeepGoing()
    {
        QFETCH(QString, kind);
        const QString name = QStringLiteral("qov_test_churn_") + QUuid::createUuid().toString(QUuid::Id128);
        TRoleProcess owner(ChurnRole, kind, name);
        TRoleProcess probe(ProbeRole, kind, name);
        QVERIFY(owner.started());
        QVERIFY(probe.started());
        QElapsedTimer run;
        run.start();
        while (run.elapsed() < RunMs) {
            QTest::qWait(ReportMs);
            for (TRoleProcess* process : {&owner, &probe}) {
                QVERIFY2(
                    process->longestStall() < StallMs,
                    qPrintable(QStringLiteral("%1 stopped after %2 steps").arg(process->role()).arg(process->steps())));
            }
        }
        QVERIFY(owner.steps() > 0);
        QVERIFY(probe.steps() > 0);
    }
};

int main(int argc, char** argv)
{
    if (argc == 4 && (std::strcmp(argv[1], ChurnRole) == 0 || std::strcmp(argv[1], ProbeRole) == 0)) {
        QCoreApplication app(argc, argv);
        return runRole(argv[1], argv[2], QString::fromLocal8Bit(argv[3]));
    }
    QCoreApplication app(argc, argv);
    TestMarkerChurn test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_marker_churn.moc"
