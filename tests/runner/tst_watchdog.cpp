// The test runner's watchdog: a hung test has the stacks of all its processes printed and is ended before CTest's
// time-out, a healthy one is left alone, and what a test program leaves running is ended.
#include <QtTest>

#include <QElapsedTimer>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>

#include <csignal>

#include "process_end.h"

namespace {

// Far above what a run takes, even with stacks to print on a loaded machine; a bound, not a measure.
constexpr int RunLimitMs = 120000;

struct TRun
{
    bool finished = false;
    int exitCode = -1;
    qint64 elapsedMs = 0;
    QString output;
};

// The subject under the runner, started from the machine's network namespace as CTest starts every test (there
// the runner's X server gets a display number of its own; see with-xvfb).
TRun runUnderRunner(const QStringList& aArguments, int aWatchdogSeconds)
{
    QStringList command =
        QStringList {QStringLiteral(QOV_WITH_XVFB), QStringLiteral(QOV_WATCHDOG_SUBJECT)} + aArguments;
    QProcess runner;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QOV_TEST_WATCHDOG"), QString::number(aWatchdogSeconds));
    runner.setProcessEnvironment(env);
    runner.setProcessChannelMode(QProcess::MergedChannels);
    const QString machineNetwork = qEnvironmentVariable("QOV_TEST_X_NETNS");
    QElapsedTimer timer;
    timer.start();
    if (machineNetwork.isEmpty())
        runner.start(command.takeFirst(), command);
    else
        runner.start(QStringLiteral("nsenter"), QStringList {QStringLiteral("--net=") + machineNetwork} + command);
    TRun run;
    run.finished = runner.waitForFinished(RunLimitMs);
    run.elapsedMs = timer.elapsed();
    if (!run.finished) {
        runner.kill();
        runner.waitForFinished();
    }
    run.exitCode = runner.exitStatus() == QProcess::NormalExit ? runner.exitCode() : -1;
    run.output = QString::fromLocal8Bit(runner.readAll());
    return run;
}

// The processes that the subject announced ("<role> <pid>" lines), by role.
QMap<QString, qint64> announced(const QString& aOutput)
{
    QMap<QString, qint64> processes;
    static const QRegularExpression line(QStringLiteral("^(main|child|detached) (\\d+)$"),
                                         QRegularExpression::MultilineOption);
    auto it = line.globalMatch(aOutput);
    while (it.hasNext()) {
        const auto match = it.next();
        processes.insert(match.captured(1), match.captured(2).toLongLong());
    }
    return processes;
}

// The thread sections of the printed stacks ("Thread N (...):" and its frames), each as one text.
QStringList threadSections(const QString& aOutput)
{
    QStringList sections;
    static const QRegularExpression section(QStringLiteral("^Thread \\d+ .*?(?=^\\s*$|^Thread |\\z)"),
                                            QRegularExpression::MultilineOption
                                                | QRegularExpression::DotMatchesEverythingOption);
    auto it = section.globalMatch(aOutput);
    while (it.hasNext())
        sections.append(it.next().captured(0));
    return sections;
}

bool showsFrame(const QString& aText, const QString& aFunction)
{
    return aText.contains(
        QRegularExpression(QStringLiteral("^#\\d+ .*\\b%1 ?\\(").arg(aFunction), QRegularExpression::MultilineOption));
}

} // namespace

class TestWatchdog : public QObject
{
    Q_OBJECT

private slots:
    void runnerWatchesTheTest_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("watchdog");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("roles");
        // Functions that the printed stacks show, each in a thread of its own.
        QTest::addColumn<QStringList>("frames");
        // The runner's line that opens its report; empty where the runner must say nothing at all.
        QTest::addColumn<QString>("report");

        QTest::newRow("deadlock, with a child and a detached grandchild")
            << QStringList {QStringLiteral("hang")} << 2 << 124
            << QStringList {QStringLiteral("main"), QStringLiteral("child"), QStringLiteral("detached")}
            << QStringList {QStringLiteral("lockFirstThenSecond"), QStringLiteral("lockSecondThenFirst"),
                            QStringLiteral("childHolds"), QStringLiteral("detachedHolds")}
            << QStringLiteral("with-xvfb: watchdog: the test is still running after 2 s; the stacks of its 3 "
                              "process(es) follow, then they are ended");
        QTest::newRow("healthy exit") << QStringList {QStringLiteral("exit"), QStringLiteral("7")} << 60 << 7
                                      << QStringList {QStringLiteral("main")} << QStringList() << QString();
        QTest::newRow("killed, leaving a child") << QStringList {QStringLiteral("killed")} << 60 << 128 + SIGKILL
                                                 << QStringList {QStringLiteral("main"), QStringLiteral("child")}
                                                 << QStringList {QStringLiteral("childHolds")}
                                                 << QStringLiteral("with-xvfb: the test left 1 process(es) "
                                                                   "running; their stacks follow, then they are "
                                                                   "ended");
    }

    void runnerWatchesTheTest()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, watchdog);
        QFETCH(int, exitCode);
        QFETCH(QStringList, roles);
        QFETCH(QStringList, frames);
        QFETCH(QString, report);

        const TRun run = runUnderRunner(arguments, watchdog);
        QVERIFY2(run.finished, qPrintable(run.output));
        QCOMPARE(run.exitCode, exitCode);

        const QMap<QString, qint64> processes = announced(run.output);
        roles.sort();
        QCOMPARE(processes.keys(), roles);
        for (auto it = processes.cbegin(); it != processes.cend(); ++it)
            QVERIFY2(qovtest::processGone(it.value()),
                     qPrintable(QStringLiteral("%1 %2 still runs").arg(it.key()).arg(it.value())));

        if (report.isEmpty()) {
            QVERIFY2(!run.output.contains(QStringLiteral("with-xvfb:")), qPrintable(run.output));
            QVERIFY2(threadSections(run.output).isEmpty(), qPrintable(run.output));
            // Not held until the watchdog's time.
            QVERIFY2(run.elapsedMs < watchdog * 1000, qPrintable(QString::number(run.elapsedMs)));
            return;
        }
        QVERIFY2(run.output.contains(report), qPrintable(run.output));
        const QStringList sections = threadSections(run.output);
        for (const QString& frame : frames) {
            int showing = 0;
            for (const QString& section : sections) {
                if (showsFrame(section, frame)) {
                    ++showing;
                    for (const QString& other : frames)
                        QVERIFY2(other == frame || !showsFrame(section, other),
                                 qPrintable(frame + QStringLiteral(" shares a thread with ") + other));
                }
            }
            QVERIFY2(showing == 1,
                     qPrintable(QStringLiteral("%1 in %2 threads:\n%3").arg(frame).arg(showing).arg(run.output)));
        }
    }
};

QTEST_GUILESS_MAIN(TestWatchdog)

#include "tst_watchdog.moc"
