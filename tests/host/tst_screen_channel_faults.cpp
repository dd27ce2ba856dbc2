// The screen channel when things go wrong: a viewer that leaves at each step of the opening or in the middle of the
// stream, a mode closed before the opening is done, a viewer that stops reading, and work processes killed again
// and again while both threads run. Whatever the way out, the mode leaves the session and no work process is left.
#include "capture_support.h"
#include "road_host.h"
#include "road_process.h"
#include "screen_viewer.h"
#include "startup_machine.h"
#include "work_channel_client.h"

#include "my_socket_base.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

#include <signal.h>
#include <unistd.h>

using qovtest::RoadHost;
using qovtest::ScreenViewer;

namespace {

constexpr int Bound = 20000;
// A viewer that leaves is noticed through the host's read time-out on its socket.
constexpr int LeaveBound = 15000 + Bound;

} // namespace

class TestScreenChannelFaults : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void viewerLeaves_data();
    void viewerLeaves();
    void modeClosedBeforeTheOpeningIsDone();
    void viewerThatStopsReadingIsDropped();
    void workProcessesKilledAgainAndAgain();

private:
    QImage root() { return fDesk->root(); }

    std::unique_ptr<qovtest::ScreenDesk> fDesk;
    std::unique_ptr<RoadHost> fHost;
};

void TestScreenChannelFaults::initTestCase()
{
    fDesk = std::make_unique<qovtest::ScreenDesk>();
    QVERIFY(fDesk->isReady());
}

void TestScreenChannelFaults::cleanupTestCase()
{
    fDesk.reset();
}

void TestScreenChannelFaults::init()
{
    fHost = std::make_unique<RoadHost>();
    QVERIFY(fHost->server().isListening());
}

void TestScreenChannelFaults::cleanup()
{
    fHost.reset();
    QTRY_COMPARE_WITH_TIMEOUT(qovtest::workProcessPids(::getpid()), QList<qint64>(), Bound);
}

void TestScreenChannelFaults::viewerLeaves_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<QByteArray>("lastWords");
    QTest::newRow("after the proof") << int(ScreenViewer::Proven) << QByteArray();
    QTest::newRow("after the access answer") << int(ScreenViewer::AccessAnswered) << QByteArray();
    QTest::newRow("after the opening's 0") << int(ScreenViewer::ZeroRead) << QByteArray();
    QTest::newRow("after the parameters") << int(ScreenViewer::ParametersRead) << QByteArray();
    QTest::newRow("in the middle of the reply") << int(ScreenViewer::ParametersRead) << QByteArray(5, '\x20');
    QTest::newRow("in the middle of the stream") << int(ScreenViewer::Open) << QByteArray();
    // Type 4 with 100 bytes announced and 10 sent.
    QTest::newRow("in the middle of a message") << int(ScreenViewer::Open)
                                                << QByteArray::fromHex("0000000400000064") + QByteArray(10, 'i');
}

void TestScreenChannelFaults::viewerLeaves()
{
    QFETCH(int, step);
    QFETCH(QByteArray, lastWords);
    THostSession* session = RoadHost::addSession();
    {
        ScreenViewer viewer(fHost->port(), session->id, session->keyHandle);
        QVERIFY2(viewer.open(ScreenViewer::Step(step)), qPrintable(viewer.failure()));
        if (step == ScreenViewer::Open)
            QVERIFY2(viewer.pumpUntil([&] { return viewer.frames() > 0; }, Bound), qPrintable(viewer.failure()));
        if (!lastWords.isEmpty())
            QVERIFY(viewer.sendRaw(lastWords));
        // The channel has begun: its mode is listed.
        QTRY_COMPARE_WITH_TIMEOUT(qovtest::sessionModes(*session).size(), 1, Bound);
    }
    QTRY_VERIFY_WITH_TIMEOUT(qovtest::sessionModes(*session).isEmpty(), LeaveBound);
    QTRY_COMPARE_WITH_TIMEOUT(qovtest::workProcessPids(::getpid()), QList<qint64>(), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(fHost->server().connectionCount(), 0, Bound);
}

// The opening waits for the viewer's reply in slices, so a mode closed meanwhile ends the channel at once.
void TestScreenChannelFaults::modeClosedBeforeTheOpeningIsDone()
{
    THostSession* session = RoadHost::addSession();
    ScreenViewer viewer(fHost->port(), session->id, session->keyHandle);
    QVERIFY2(viewer.open(ScreenViewer::ParametersRead), qPrintable(viewer.failure()));
    QTRY_COMPARE_WITH_TIMEOUT(qovtest::sessionModes(*session).size(), 1, Bound);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(TGlobalHost::fSessionManager.closeSessionModeById(qovtest::sessionModes(*session).first()->id));
    QVERIFY(viewer.closedByHost(Bound));
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(qovtest::sessionModes(*session).isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(qovtest::workProcessPids(::getpid()), QList<qint64>(), Bound);
}

// A viewer that takes nothing more while the screen changes all over: the host does not pile up frames for it
// without end, it drops the viewer and ends the channel.
void TestScreenChannelFaults::viewerThatStopsReadingIsDropped()
{
    THostSession* session = RoadHost::addSession();
    ScreenViewer viewer(fHost->port(), session->id, session->keyHandle);
    QVERIFY2(viewer.open(), qPrintable(viewer.failure()));
    QVERIFY2(viewer.pumpUntil([&] { return viewer.completeFrames() > 0; }, Bound), qPrintable(viewer.failure()));
    // Acknowledged frames keep the window open: only the unsent bytes hold the host back.
    viewer.sendAck();
    viewer.sendAck();
    viewer.stopReading();
    quint32 seed = 7;
    QElapsedTimer timer;
    timer.start();
    const bool dropped = QTest::qWaitFor(
        [&] {
            qovtest::paintRootNoise(fDesk->display(), QRect(0, 0, 1920, 1080), seed++);
            return qovtest::sessionModes(*session).isEmpty();
        },
        60000);
    qInfo() << "dropped after" << timer.elapsed() << "ms";
    QVERIFY(dropped);
    QVERIFY(viewer.closedByHost(Bound));
    QTRY_COMPARE_WITH_TIMEOUT(qovtest::workProcessPids(::getpid()), QList<qint64>(), Bound);
}

// Each new work process is killed as soon as it shows: during its settling pause, right after its start. The
// channel keeps replacing it, and once one is left alone the viewer gets the picture again.
void TestScreenChannelFaults::workProcessesKilledAgainAndAgain()
{
    THostSession* session = RoadHost::addSession();
    ScreenViewer viewer(fHost->port(), session->id, session->keyHandle);
    QVERIFY2(viewer.open(), qPrintable(viewer.failure()));
    QVERIFY2(viewer.pumpUntilCanvas([this] { return root(); }, Bound), qPrintable(viewer.failure()));
    QList<qint64> killed;
    for (int round = 0; round < 4; ++round) {
        QList<qint64> pids;
        QVERIFY(viewer.pumpUntil(
            [&] {
                pids = qovtest::workProcessPids(::getpid());
                return !pids.isEmpty() && !killed.contains(pids.first());
            },
            Bound));
        // The last ones die a moment after they show, when the threads may be connecting to them.
        if (round >= 2)
            viewer.pumpFor(300 * round);
        ::kill(pid_t(pids.first()), SIGKILL);
        killed.append(pids.first());
    }
    qovtest::fillRootRect(fDesk->display(), QRect(700, 100, 300, 300), qRgb(20, 200, 20));
    QVERIFY2(viewer.pumpUntilCanvas([this] { return root(); }, Bound * 2), qPrintable(viewer.failure()));
    QCOMPARE(qovtest::sessionModes(*session).size(), 1);
    QCOMPARE(qovtest::workProcessPids(::getpid()).size(), 1);
}

QOV_SCREEN_TEST_MAIN(TestScreenChannelFaults)
#include "tst_screen_channel_faults.moc"
