// The screen channel when things go wrong: a viewer that leaves at each step of the opening or in the middle of the
// stream, a mode closed before the opening is done, a viewer that stops reading, and work processes killed again
// and again while both threads run. Whatever the way out, the mode leaves the session and no work process is left.
// A viewer that leaves is noticed only through the host's read time-out on its socket, so the leaving viewers of
// all rows leave together and their time-outs run side by side.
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

// Where a viewer leaves, and what it sends last.
struct LeaveCase
{
    const char* name;
    ScreenViewer::Step step;
    QByteArray lastWords;
};

const QList<LeaveCase>& leaveCases()
{
    static const QList<LeaveCase> cases {
        {"after the proof", ScreenViewer::Proven, {}},
        {"after the access answer", ScreenViewer::AccessAnswered, {}},
        {"after the opening's 0", ScreenViewer::ZeroRead, {}},
        {"after the parameters", ScreenViewer::ParametersRead, {}},
        {"in the middle of the reply", ScreenViewer::ParametersRead, QByteArray(5, '\x20')},
        {"in the middle of the stream", ScreenViewer::Open, {}},
        // Type 4 with 100 bytes announced and 10 sent.
        {"in the middle of a message", ScreenViewer::Open,
         QByteArray::fromHex("0000000400000064") + QByteArray(10, 'i')},
    };
    return cases;
}

// What became of one leaving viewer's channel; empty when all went as it should.
struct LeaveOutcome
{
    QString failure;
};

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
    // Every leaving viewer of leaveCases(), side by side on the current host.
    QList<LeaveOutcome> leaveTogether();

    std::unique_ptr<qovtest::ScreenDesk> fDesk;
    std::unique_ptr<RoadHost> fHost;
    // Filled by the first row of viewerLeaves that runs.
    std::unique_ptr<QList<LeaveOutcome>> fLeaveOutcomes;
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
    QTest::addColumn<int>("row");
    for (int row = 0; row < leaveCases().size(); ++row)
        QTest::newRow(leaveCases().at(row).name) << row;
}

void TestScreenChannelFaults::viewerLeaves()
{
    QFETCH(int, row);
    if (!fLeaveOutcomes)
        fLeaveOutcomes = std::make_unique<QList<LeaveOutcome>>(leaveTogether());
    const LeaveOutcome& outcome = fLeaveOutcomes->at(row);
    QVERIFY2(outcome.failure.isEmpty(), qPrintable(outcome.failure));
}

QList<LeaveOutcome> TestScreenChannelFaults::leaveTogether()
{
    struct Leaving
    {
        THostSession* session = nullptr;
        QElapsedTimer sinceLeft;
        LeaveOutcome outcome;
    };
    QList<Leaving> leaving;
    for (const LeaveCase& leave : leaveCases()) {
        Leaving one;
        one.session = RoadHost::addSession();
        {
            ScreenViewer viewer(fHost->port(), one.session->id, one.session->keyHandle);
            if (!viewer.open(leave.step))
                one.outcome.failure = QStringLiteral("opening: ") + viewer.failure();
            else if (leave.step == ScreenViewer::Open && !viewer.pumpUntil([&] { return viewer.frames() > 0; }, Bound))
                one.outcome.failure = QStringLiteral("no frame: ") + viewer.failure();
            else if (!leave.lastWords.isEmpty() && !viewer.sendRaw(leave.lastWords))
                one.outcome.failure = QStringLiteral("last words not sent");
            // The channel has begun: its mode is listed.
            else if (!QTest::qWaitFor([&] { return qovtest::sessionModes(*one.session).size() == 1; }, Bound))
                one.outcome.failure = QStringLiteral("no mode listed");
        }
        one.sinceLeft.start();
        leaving.append(one);
    }
    // Each mode leaves its session within the time-out and a margin of its viewer's leaving.
    const auto stillListed = [&](bool aAtEnd) {
        bool waiting = false;
        for (Leaving& one : leaving) {
            if (!one.outcome.failure.isEmpty() || qovtest::sessionModes(*one.session).isEmpty())
                continue;
            if (aAtEnd || one.sinceLeft.elapsed() > LeaveBound)
                one.outcome.failure =
                    QStringLiteral("the mode is still listed %1 ms after the viewer left").arg(one.sinceLeft.elapsed());
            else
                waiting = true;
        }
        return waiting;
    };
    if (!QTest::qWaitFor([&] { return !stillListed(false); }, LeaveBound + Bound))
        stillListed(true);
    // Then no work process and no connection is left of any of them.
    QString left;
    if (!QTest::qWaitFor([] { return qovtest::workProcessPids(::getpid()).isEmpty(); }, Bound))
        left = QStringLiteral("work processes left after every viewer left");
    else if (!QTest::qWaitFor([this] { return fHost->server().connectionCount() == 0; }, Bound))
        left = QStringLiteral("connections left after every viewer left");
    QList<LeaveOutcome> outcomes;
    for (const Leaving& one : qAsConst(leaving)) {
        outcomes.append(one.outcome);
        if (outcomes.last().failure.isEmpty())
            outcomes.last().failure = left;
    }
    return outcomes;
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

// A viewer that takes nothing more and says nothing more while the screen changes all over: the host does not pile
// up frames for it without end, it drops the viewer (here for its silence, at the read time-out, before the limit
// for a viewer that talks but takes nothing) and ends the channel.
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
// channel keeps replacing it, and once one is left alone the viewer gets the picture again. None of the killed ones
// may have said that it serves its endpoint, so the pauses before their replacements grow: the viewer speaks
// meanwhile, as it would to a host that sends it nothing for a while, so that the host's read time-out does not end
// it first.
void TestScreenChannelFaults::workProcessesKilledAgainAndAgain()
{
    THostSession* session = RoadHost::addSession();
    ScreenViewer viewer(fHost->port(), session->id, session->keyHandle);
    viewer.setKeepAlive(1000);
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
