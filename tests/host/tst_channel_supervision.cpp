// The screen channel's waits end on the events that end the channel: a mode closed while the channel waits for a
// work process to serve its endpoint ends it at once, not when the wait is over, and a first work process that
// ends before it serves its endpoint does not hold the opening up. The work processes of these rows never serve
// their endpoint: this test program, started as a work process while the variable below is set, waits to be ended
// ("1") or ends at once ("ends").
#include "road_host.h"
#include "road_process.h"
#include "screen_viewer.h"
#include "startup_machine.h"

#include "global_host.h"
#include "host_session_manager.h"

#include <QElapsedTimer>
#include <QFile>
#include <QtTest>

#include <memory>

#include <signal.h>
#include <unistd.h>

using qovtest::RoadHost;
using qovtest::ScreenViewer;

namespace {

constexpr int Bound = 20000;
// Far below the waits the rows close the mode in: the first work process is asked for up to 1000 ms + 5000 ms,
// a replacement waited for up to 3000 ms.
constexpr int EndBound = 2000;
const char* const SilentWorkVariable = "QOV_TEST_SILENT_WORK";

// Runs before the work call is handed to the real program: a work process started while the variable is set
// stays silent until it is ended, or ends at once.
bool holdSilentWork()
{
    QFile file(QStringLiteral("/proc/self/cmdline"));
    if (!qEnvironmentVariableIsSet(SilentWorkVariable) || !file.open(QIODevice::ReadOnly)
        || !file.readAll().split('\0').contains(QByteArrayLiteral("-work")))
        return false;
    if (qgetenv(SilentWorkVariable) == "ends")
        ::_exit(0);
    for (;;)
        ::pause();
}

[[maybe_unused]] const bool silentWorkHeld = holdSilentWork();

qint64 onlyWorkProcess()
{
    const QList<qint64> pids = qovtest::workProcessPids(::getpid());
    return pids.size() == 1 ? pids.first() : 0;
}

} // namespace

class TestChannelSupervision : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void modeClosedWhileAWorkProcessStarts_data();
    void modeClosedWhileAWorkProcessStarts();
    void firstWorkProcessEndsBeforeItServes();

private:
    std::unique_ptr<qovtest::ScreenDesk> fDesk;
    std::unique_ptr<RoadHost> fHost;
};

void TestChannelSupervision::initTestCase()
{
    fDesk = std::make_unique<qovtest::ScreenDesk>();
    QVERIFY(fDesk->isReady());
}

void TestChannelSupervision::cleanupTestCase()
{
    fDesk.reset();
}

void TestChannelSupervision::init()
{
    qunsetenv(SilentWorkVariable);
    fHost = std::make_unique<RoadHost>();
    QVERIFY(fHost->server().isListening());
}

void TestChannelSupervision::cleanup()
{
    qunsetenv(SilentWorkVariable);
    fHost.reset();
    QTRY_COMPARE_WITH_TIMEOUT(qovtest::workProcessPids(::getpid()), QList<qint64>(), Bound);
}

void TestChannelSupervision::modeClosedWhileAWorkProcessStarts_data()
{
    QTest::addColumn<bool>("replacement");
    QTest::newRow("the opening waits for the first work process") << false;
    QTest::newRow("the channel waits for a replacement") << true;
}

void TestChannelSupervision::modeClosedWhileAWorkProcessStarts()
{
    QFETCH(bool, replacement);
    THostSession* session = RoadHost::addSession();
    QVERIFY(session);
    ScreenViewer viewer(fHost->port(), session->id, session->keyHandle);
    if (replacement) {
        QVERIFY2(viewer.open(), qPrintable(viewer.failure()));
        QVERIFY2(viewer.pumpUntil([&] { return viewer.completeFrames() > 0; }, Bound), qPrintable(viewer.failure()));
        const qint64 first = onlyWorkProcess();
        QVERIFY(first != 0);
        qputenv(SilentWorkVariable, "1");
        ::kill(pid_t(first), SIGKILL);
        QVERIFY(viewer.pumpUntil(
            [&] {
                const qint64 next = onlyWorkProcess();
                return next != 0 && next != first;
            },
            Bound));
    } else {
        qputenv(SilentWorkVariable, "1");
        // The host registers the mode once it has given up waiting for the work process, and then asks it for the
        // session parameters until its connect time-out.
        QVERIFY2(viewer.open(ScreenViewer::ZeroRead), qPrintable(viewer.failure()));
        QTRY_COMPARE_WITH_TIMEOUT(qovtest::sessionModes(*session).size(), 1, Bound);
    }
    QVERIFY(onlyWorkProcess() != 0);

    QElapsedTimer timer;
    timer.start();
    QVERIFY(TGlobalHost::fSessionManager.closeSessionModeById(qovtest::sessionModes(*session).value(0)->id));
    QVERIFY(viewer.closedByHost(Bound));
    QVERIFY2(timer.elapsed() < EndBound, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(qovtest::sessionModes(*session).isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(qovtest::workProcessPids(::getpid()), QList<qint64>(), Bound);
}

// The first work process ends before it serves its endpoint: the opening sees that at once and answers the viewer
// without asking that process again and again (which took the endpoint's connect time-out, 5000 ms, after the
// 1000 ms the process was given); the supervision then replaces the process while the viewer stays.
void TestChannelSupervision::firstWorkProcessEndsBeforeItServes()
{
    THostSession* session = RoadHost::addSession();
    QVERIFY(session);
    ScreenViewer viewer(fHost->port(), session->id, session->keyHandle);
    qputenv(SilentWorkVariable, "ends");
    QElapsedTimer timer;
    timer.start();
    const bool opened = viewer.open();
    const qint64 elapsed = timer.elapsed();
    // The replacement comes 1000 ms after the first process was seen to end: it is a real work process.
    qunsetenv(SilentWorkVariable);
    QVERIFY2(opened, qPrintable(viewer.failure()));
    QVERIFY2(elapsed < EndBound, qPrintable(QString::number(elapsed)));
    // Seen once is enough: a process in the middle of its start shows no arguments for a moment.
    QVERIFY(QTest::qWaitFor([] { return onlyWorkProcess() != 0; }, Bound));
    QCOMPARE(qovtest::sessionModes(*session).size(), 1);
}

QOV_SCREEN_TEST_MAIN(TestChannelSupervision)
#include "tst_channel_supervision.moc"
