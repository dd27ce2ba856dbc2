// The screen channel end to end: its opening with the session parameters, the session mode it registers, frames that
// rebuild the root, mouse, wheel and keyboard seen on the X server, its end when the mode closes, and the work
// process that is replaced when it dies. In process (to read the registry) and against the running program, direct
// and relayed through the test Internet-ID server.
#include "capture_support.h"
#include "idserver_options.h"
#include "idserver_server.h"
#include "road_host.h"
#include "road_process.h"
#include "road_viewer.h"
#include "screen_viewer.h"
#include "startup_machine.h"
#include "viewer_client.h"
#include "viewer_host.h"
#include "work_channel_client.h"

#include "screen_channel.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

#include <signal.h>
#include <unistd.h>

using qovtest::RoadHost;
using qovtest::ScreenViewer;

namespace {

// Milliseconds allowed for every wait in this test: polled comparisons, viewer pumping and waiting
// for the host to close a channel.
constexpr int Bound = 20000;
// The X keycode expected in both the press and the release that the typed key produces on the
// desktop.
constexpr unsigned KeycodeA = 38;
// The password shared by the host that programServesTheScreen starts and the viewer's logon, in
// both the direct and the relayed row.
const QString Password = QStringLiteral("screen-pass-5521");

} // namespace

// Qt Test runs init before and cleanup after each test slot, so every test gets a fresh host while
// the desktop stays the same for the whole run.
class TestScreenChannel : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void openingRegistersTheMode();
    void framesRebuildTheRoot();
    void inputReachesTheDesktop();
    void parameterReply_data();
    void parameterReply();
    void closedModeEndsTheChannel_data();
    void closedModeEndsTheChannel();
    void killedWorkProcessIsReplaced();
    void hostShutdownEndsTheChannel();

    void programServesTheScreen_data();
    void programServesTheScreen();

private:
    // A session in the registry and its viewer, with the channel open and the picture complete.
    void openChannel(std::unique_ptr<ScreenViewer>& aViewer, THostSession*& aSession);
    // Read again at each call, so a lambda that returns it compares against the desktop as it is
    // at that moment, including rectangles drawn since.
    QImage root() { return fDesk->root(); }
    void checkInput(ScreenViewer& aViewer);

    // Created once in initTestCase and shared by every test; fHost is recreated for each test.
    std::unique_ptr<qovtest::ScreenDesk> fDesk;
    std::unique_ptr<RoadHost> fHost;
};

void TestScreenChannel::initTestCase()
{
    fDesk = std::make_unique<qovtest::ScreenDesk>();
    QVERIFY(fDesk->isReady());
}

void TestScreenChannel::cleanupTestCase()
{
    fDesk.reset();
}

void TestScreenChannel::init()
{
    // A new host for each test, so no session, mode or work process from one test carries into the
    // next.
    fHost = std::make_unique<RoadHost>();
    QVERIFY(fHost->server().isListening());
}

void TestScreenChannel::cleanup()
{
    // The host is reset before the check, because its end is what must stop the work processes
    // this test started.
    fHost.reset();
    // Every channel has ended with its module: no work process is left.
    QTRY_COMPARE_WITH_TIMEOUT(qovtest::workProcessIds(::getpid()), QStringList(), Bound);
}

// Fills the out-parameters step by step, so a failed check returns with those set so far and the
// caller's unique_ptr still owns the viewer.
void TestScreenChannel::openChannel(std::unique_ptr<ScreenViewer>& aViewer, THostSession*& aSession)
{
    aSession = RoadHost::addSession();
    QVERIFY(aSession);
    aViewer = std::make_unique<ScreenViewer>(fHost->port(), aSession->id, aSession->keyHandle);
    QVERIFY2(aViewer->open(), qPrintable(aViewer->failure()));
    // The lambda re-reads the root on every check, so the viewer's canvas is compared with the
    // live desktop and not with a copy taken earlier.
    QVERIFY2(aViewer->pumpUntilCanvas([this] { return root(); }, Bound), qPrintable(aViewer->failure()));
}

// ---------------------------------------------------------------------------------------------------------------
void TestScreenChannel::openingRegistersTheMode()
{
    THostSession* session = RoadHost::addSession();
    ScreenViewer viewer(fHost->port(), session->id, session->keyHandle);
    // Taken before the open, so the mode's started_mark must lie between this moment (less 5 s of
    // slack) and the time of the check.
    const qint64 before = TTickCount::msecSinceEpoch();
    // Opening stops once the parameter reply is read, so no frame needs to arrive.
    QVERIFY2(viewer.open(ScreenViewer::ParametersRead), qPrintable(viewer.failure()));
    // The work process answered: the parameters carry the screen and nothing else.
    QCOMPARE(viewer.parameters().screen_width, 1920u);
    QCOMPARE(viewer.parameters().screen_height, 1080u);
    QCOMPARE(viewer.parameters().fps, 0);
    // One open channel runs exactly one work process of this test process.
    QCOMPARE(qovtest::workProcessIds(::getpid()).size(), 1);
    const QList<THostSessionMode*> modes = qovtest::sessionModes(*session);
    QCOMPARE(modes.size(), 1);
    QCOMPARE(modes.first()->mode, THostSessionMode::ModeRemoteDesktop);
    QVERIFY(!modes.first()->closed);
    QVERIFY(modes.first()->started_mark >= before - 5000 && modes.first()->started_mark <= TTickCount::msecSinceEpoch());
    // The registry is looked up with the upper-cased form of the mode id.
    QVERIFY(TGlobalHost::fSessionManager.getSessionModeById(modes.first()->id.toUpper()));
}

void TestScreenChannel::framesRebuildTheRoot()
{
    std::unique_ptr<ScreenViewer> viewer;
    THostSession* session = nullptr;
    QOV_STEP(openChannel(viewer, session));
    // A change after the first complete picture forces a new frame; that is why at least two
    // complete frames are expected.
    qovtest::fillRootRect(fDesk->display(), QRect(300, 300, 700, 500), qRgb(250, 200, 0));
    QVERIFY2(viewer->pumpUntilCanvas([this] { return root(); }, Bound), qPrintable(viewer->failure()));
    QVERIFY(viewer->completeFrames() >= 2);
}

void TestScreenChannel::checkInput(ScreenViewer& aViewer)
{
    // Listens on the same X display the test draws on; forget drops whatever was seen before this
    // point.
    qovtest::InputListener listener(qEnvironmentVariable("DISPLAY"));
    QVERIFY(listener.ok());
    listener.forget();
    // Move, click, scroll one notch down, type "a".
    QVERIFY(aViewer.sendInput({qovtest::mouseRecord(TMyInputEvent::MouseMove, 32767, 16384)}));
    QTRY_COMPARE_WITH_TIMEOUT(listener.pointer(), QPoint(960, 270), Bound);
    QVERIFY(aViewer.sendInput({qovtest::mouseRecord(TMyInputEvent::LeftDown), qovtest::mouseRecord(TMyInputEvent::LeftUp),
                               qovtest::wheelRecord(-120), qovtest::keyRecord(0x41, 0),
                               qovtest::keyRecord(0x41, TMyInputEvent::KeyUp)}));
    // Eight events: left button down and up, the single wheel record seen as two press-release
    // pairs of button 5, then the key press and release.
    QTRY_COMPARE_WITH_TIMEOUT(listener.events().size(), 8, Bound);
    const QList<qovtest::SeenInput> seen = listener.events();
    QList<unsigned> buttons;
    for (int i = 0; i < 6; ++i) {
        QVERIFY(!seen.at(i).key);
        // Button events alternate, so even indices are presses and odd ones releases.
        QCOMPARE(seen.at(i).press, i % 2 == 0);
        buttons.append(seen.at(i).detail);
    }
    QCOMPARE(buttons, (QList<unsigned>{1, 1, 5, 5, 5, 5}));
    // Only the press is checked for its keysym; the release is checked only for its keycode.
    QVERIFY(seen.at(6).key && seen.at(6).press && seen.at(6).detail == KeycodeA && seen.at(6).keysym == 0x61);
    QVERIFY(seen.at(7).key && !seen.at(7).press && seen.at(7).detail == KeycodeA);
}

void TestScreenChannel::inputReachesTheDesktop()
{
    std::unique_ptr<ScreenViewer> viewer;
    THostSession* session = nullptr;
    QOV_STEP(openChannel(viewer, session));
    QOV_STEP(checkInput(*viewer));
}

void TestScreenChannel::parameterReply_data()
{
    // length is what the viewer declares for its reply and bytes is how many it actually sends;
    // warned and served are the expected outcomes.
    QTest::addColumn<qint64>("length");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<bool>("warned");
    QTest::addColumn<bool>("served");
    const qint64 warnAt = TScreenChannel::ReplyWarnLength;
    QTest::newRow("empty") << qint64(0) << 0 << false << true;
    QTest::newRow("exactly 1 MiB") << warnAt << int(warnAt) << false << true;
    QTest::newRow("one byte more: warned, still read") << warnAt + 1 << int(warnAt + 1) << true << true;
    QTest::newRow("negative: warned, nothing read") << qint64(-1) << 0 << true << true;
    // Past the maximum only 1024 bytes are sent: the host must end the channel rather than read
    // the declared length.
    QTest::newRow("past the bound: the channel ends")
        << TScreenChannel::MaxReplyLength + 1 << 1024 << true << false;
}

void TestScreenChannel::parameterReply()
{
    QFETCH(qint64, length);
    QFETCH(int, bytes);
    QFETCH(bool, warned);
    QFETCH(bool, served);
    qovtest::DebugTextCollector collector;
    THostSession* session = RoadHost::addSession();
    ScreenViewer viewer(fHost->port(), session->id, session->keyHandle);
    // Set before open, because the reply is sent while the channel opens.
    viewer.setReply(length, QByteArray(bytes, 'r'));
    QVERIFY2(viewer.open(), qPrintable(viewer.failure()));
    if (served) {
        QVERIFY2(viewer.pumpUntilCanvas([this] { return root(); }, Bound), qPrintable(viewer.failure()));
    } else {
        QVERIFY(viewer.closedByHost(Bound));
        QCOMPARE(viewer.frames(), 0);
        // The mode leaves the registry after the channel has ended, so this is polled and not
        // checked once.
        QTRY_VERIFY_WITH_TIMEOUT(qovtest::sessionModes(*session).isEmpty(), Bound);
    }
    // The warning carries the declared length, for example "transportScreen unexpected size: -1"
    // for the negative row.
    const QString warning = QStringLiteral("transportScreen unexpected size: %1").arg(length);
    QCOMPARE(collector.texts().contains(warning), warned);
}

void TestScreenChannel::closedModeEndsTheChannel_data()
{
    // Each row ends the channel's mode in a different way: closing the mode, a log-off channel,
    // deleting the session, or expiry.
    QTest::addColumn<QString>("how");
    QTest::newRow("the tray closes the mode (120)") << QStringLiteral("mode");
    QTest::newRow("log-off") << QStringLiteral("log-off");
    QTest::newRow("the tray ends the session (110)") << QStringLiteral("session");
    QTest::newRow("expiry") << QStringLiteral("expiry");
}

void TestScreenChannel::closedModeEndsTheChannel()
{
    QFETCH(QString, how);
    std::unique_ptr<ScreenViewer> viewer;
    THostSession* session = nullptr;
    QOV_STEP(openChannel(viewer, session));
    // Kept before the trigger, because the session's mode list is empty afterwards.
    const QString modeId = qovtest::sessionModes(*session).value(0)->id;
    QCOMPARE(qovtest::workProcessIds(::getpid()).size(), 1);

    QElapsedTimer timer;
    timer.start();
    if (how == QLatin1String("mode")) {
        QVERIFY(TGlobalHost::fSessionManager.closeSessionModeById(modeId));
    } else if (how == QLatin1String("log-off")) {
        qovtest::RoadViewer logOff;
        QVERIFY(logOff.connectTo(fHost->port()));
        QVERIFY(logOff.openChannel(TConnectionRoad::ChannelLogOff, session->id, session->keyHandle));
        logOff.writeInt32(0);
        qint32 answer = 0;
        QVERIFY(logOff.readInt32(answer));
        // Restarted after the log-off answer, so the connection and the round trip are not counted
        // in the close time.
        timer.restart();
    } else if (how == QLatin1String("session")) {
        TGlobalHost::fSessionManager.deleteSession(session->id, false);
    } else {
        // A time 30 minutes ahead (10 × 180000 ms) makes the session count as expired; at least
        // one session must be dropped.
        QVERIFY(TGlobalHost::fSessionManager.expireSessions(TTickCount::msecSinceEpoch() + 10 * 180000) >= 1);
    }
    QVERIFY(viewer->closedByHost(Bound));
    const qint64 closedAfter = timer.elapsed();
    QVERIFY(qovtest::sessionModes(*session).isEmpty());
    QVERIFY(!TGlobalHost::fSessionManager.getSessionModeById(modeId));
    QTRY_COMPARE_WITH_TIMEOUT(qovtest::workProcessIds(::getpid()), QStringList(), Bound);
    qInfo() << "closed after" << closedAfter << "ms, work process gone after" << timer.elapsed() << "ms";
    // The host must close the channel within 2 s of the trigger; the work process may take longer,
    // up to Bound.
    QVERIFY2(closedAfter < 2000, qPrintable(QString::number(closedAfter)));
}

// The work process dies while the viewer watches: a new one starts under a new id, both threads connect to it,
// and the viewer gets the picture and replays input again.
void TestScreenChannel::killedWorkProcessIsReplaced()
{
    std::unique_ptr<ScreenViewer> viewer;
    THostSession* session = nullptr;
    QOV_STEP(openChannel(viewer, session));
    const QStringList first = qovtest::workProcessIds(::getpid());
    QCOMPARE(first.size(), 1);
    // The pid is needed to kill the process; the ids are only used for comparison.
    const qint64 pid = qovtest::workProcessPids(::getpid()).value(0);
    QVERIFY(pid > 0);
    QElapsedTimer timer;
    timer.start();
    // Taken before the kill, so the replacement shows up as an endpoint id that was not there
    // before.
    const QStringList endpointsBefore = qovtest::workEndpointIds();
    ::kill(pid_t(pid), SIGKILL);
    // The replacement serves an endpoint under a new id.
    QString replacement;
    // The viewer is pumped while this polls, so the channel keeps reading while the work process
    // is replaced.
    QVERIFY2(viewer->pumpUntil(
                 [&] {
                     const QStringList now = qovtest::workEndpointIds();
                     for (const QString& id : now) {
                         if (!endpointsBefore.contains(id))
                             replacement = id;
                     }
                     return !replacement.isEmpty();
                 },
                 Bound),
             qPrintable(viewer->failure()));
    const qint64 replacedAfter = timer.elapsed();
    QVERIFY(!first.contains(replacement));
    // A fresh change makes the replacement send frames, proving that it serves the picture and not
    // only the endpoint.
    qovtest::fillRootRect(fDesk->display(), QRect(50, 60, 200, 100), qRgb(0, 120, 255));
    QVERIFY2(viewer->pumpUntilCanvas([this] { return root(); }, Bound), qPrintable(viewer->failure()));
    qInfo() << "new work process after" << replacedAfter << "ms, picture again after" << timer.elapsed() << "ms";
    QCOMPARE(qovtest::sessionModes(*session).size(), 1);
    // The killed process is gone and only its replacement remains.
    QCOMPARE(qovtest::workProcessIds(::getpid()), QStringList{replacement});
    QOV_STEP(checkInput(*viewer));
}

// The host's own end stops every screen channel and its work process within the bound of its connections.
void TestScreenChannel::hostShutdownEndsTheChannel()
{
    std::unique_ptr<ScreenViewer> viewer;
    THostSession* session = nullptr;
    QOV_STEP(openChannel(viewer, session));
    QElapsedTimer timer;
    timer.start();
    // Checked right after the reset without polling, so the work processes and the mode must
    // already be gone when the host's destructor returns.
    fHost.reset();
    qInfo() << "module ended after" << timer.elapsed() << "ms";
    QVERIFY(timer.elapsed() < 10000);
    QCOMPARE(qovtest::workProcessIds(::getpid()), QStringList());
    QVERIFY(qovtest::sessionModes(*session).isEmpty());
    QVERIFY(viewer->closedByHost(Bound));
}

// ---------------------------------------------------------------------------------------------------------------
void TestScreenChannel::programServesTheScreen_data()
{
    QTest::addColumn<bool>("relayed");
    QTest::newRow("direct") << false;
    QTest::newRow("through the Internet-ID server") << true;
}

void TestScreenChannel::programServesTheScreen()
{
    QFETCH(bool, relayed);
    // All three are built in every row, but only the one the row needs is started.
    qovtest::ViewerTestHost directHost;
    qovtest::IdServer server;
    qovtest::IdHostProcess relayHost;
    quint16 port = 0;
    if (relayed) {
        // The host process connects to the server's control port; viewers use its separate viewer
        // port once the host's control connection is in place.
        qovtest::IdHostOptions options = qovtest::idHostOptions(server.listen());
        options.password = Password;
        port = server.listenViewers();
        QVERIFY(qovtest::startIdHost(relayHost, options));
        QVERIFY(server.waitForControls(1, Bound));
    } else {
        QVERIFY(directHost.start(Password));
        port = directHost.port();
    }
    // The same logon runs over the direct and the relayed port, so the rest of the test is the
    // same in both rows.
    const qovtest::ViewerLogon logon = qovtest::logOn(port, Password);
    QVERIFY2(logon.ok, qPrintable(logon.failure));

    ScreenViewer viewer(port, logon);
    QVERIFY2(viewer.open(), qPrintable(viewer.failure()));
    QCOMPARE(viewer.parameters().screen_width, 1920u);
    qovtest::fillRootRect(fDesk->display(), QRect(10, 10, 500, 40), qRgb(90, 10, 10));
    QVERIFY2(viewer.pumpUntilCanvas([this] { return root(); }, Bound), qPrintable(viewer.failure()));
    QOV_STEP(checkInput(viewer));

    // The viewer logs off: its screen channel and the work process go.
    const std::unique_ptr<qovtest::ViewerConnection> logOff =
        qovtest::openProvenChannel(port, qovtest::ViewerConnection::ChannelLogOff, logon);
    QVERIFY(logOff);
    int answer = 0;
    // The log-off channel must answer 1 before the viewer's screen channel is expected to close.
    QVERIFY(logOff->writeInt(0) && logOff->readInt(answer) && answer == 1);
    QVERIFY(viewer.closedByHost(Bound));
    QTRY_COMPARE_WITH_TIMEOUT(qovtest::workProcessIds(::getpid()), QStringList(), Bound);
}

QOV_SCREEN_TEST_MAIN(TestScreenChannel)
#include "tst_screen_channel.moc"
