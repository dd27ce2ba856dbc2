// Nothing a viewer sends is lost, counted where the X server itself takes its input: keys sent right before the
// viewer leaves (with its end message or without it), keys sent while the work process dies and is replaced (all of
// them, in order), a release sent meanwhile (nothing stays pressed), a freehand stroke of many moves in one message
// (every point); and a session whose screen channels closed abruptly may open a new one at once. Against the
// running program.
#include "desktop_input_log.h"
#include "program_viewers.h"
#include "road_process.h"
#include "screen_viewer.h"
#include "startup_machine.h"
#include "test_support.h"
#include "viewer_client.h"
#include "viewer_host.h"
#include "work_channel_client.h"

#include "my_socket_base.h"
#include "screen_channel_quota.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>
#include <vector>

#include <X11/keysym.h>
#include <signal.h>
#include <unistd.h>

using qovtest::DesktopEvent;
using qovtest::ScreenViewer;

namespace {

constexpr int Bound = 20000;
const QString Password = QStringLiteral("delivery-pass-6142");
constexpr unsigned KeycodeA = 38;
constexpr unsigned LeftButtonBit = 1u << 1;
// Keys sent before the viewer leaves, and how often a round of them is tried.
constexpr int KeysBeforeLeaving = 10;
constexpr int LeavingRounds = 3;
// A key every so often for a while, the work process killed a while into it.
constexpr int KeyEveryMs = 100;
constexpr int KeysAcrossTheKill = 45;
constexpr int KillAfterMs = 1000;
// A release sent this long after the kill, while no work process serves the channel.
constexpr int ReleaseAfterKillMs = 300;
constexpr int StrokePoints = 60;
// The viewer's new channel after its others closed, and how soon it must be let in (the read time-out on the closed
// ones' sockets, 15 s, once kept their places): a few seconds, far from that, whatever the machine's load.
constexpr int ReopenAfterMs = 500;
constexpr int ReopenBoundMs = 5000;
constexpr int ReopenTryMs = 50;
// How soon the channels whose viewers have gone are to be ended with their work processes.
constexpr int GoneChannelsEndBoundMs = 5000;

// The letters' virtual keys, a to z over and over, and the key codes that the server gives their keysyms.
qint32 letterKey(int aIndex)
{
    return 0x41 + aIndex % 26;
}

QList<unsigned> letterCodes(qovtest::DesktopInputLog& aLog, int aFirst, int aCount)
{
    QList<unsigned> codes;
    for (int i = aFirst; i < aFirst + aCount; ++i)
        codes << aLog.keycode(XK_a + unsigned(i % 26));
    return codes;
}

QPoint rootPoint(quint32 aX, quint32 aY)
{
    return QPoint(qRound(aX / 65535.0 * 1920), qRound(aY / 65535.0 * 1080));
}

} // namespace

class TestInputDelivery : public qovtest::ProgramViewersTest
{
    Q_OBJECT
public:
    TestInputDelivery()
        : ProgramViewersTest(Password)
    {}

private slots:
    void keysBeforeTheViewerLeavesReachTheDesktop_data();
    void keysBeforeTheViewerLeavesReachTheDesktop();
    void keysAcrossAReplacementArriveInOrder();
    void releaseDuringAnOutageLeavesNothingPressed();
    void aStrokeIsReplayedPointByPoint();
    void abruptlyClosedChannelsMakeRoomAtOnce();

private:
    QString display() const { return qEnvironmentVariable("DISPLAY"); }
};

void TestInputDelivery::keysBeforeTheViewerLeavesReachTheDesktop_data()
{
    QTest::addColumn<bool>("endMessage");
    QTest::newRow("end message, then the socket closed") << true;
    QTest::newRow("socket closed without an end message") << false;
}

// Ten key messages, then the viewer leaves at once: every key reaches the desktop before the channel ends, and
// nothing that follows an end message is taken.
void TestInputDelivery::keysBeforeTheViewerLeavesReachTheDesktop()
{
    QFETCH(bool, endMessage);
    for (int round = 0; round < LeavingRounds; ++round) {
        std::unique_ptr<ScreenViewer> viewer;
        QOV_STEP(openViewer(viewer));
        qovtest::DesktopInputLog log(display());
        QVERIFY(log.ok());
        for (int i = 0; i < KeysBeforeLeaving; ++i)
            QVERIFY(viewer->sendInput(qovtest::keyStroke(letterKey(i))));
        if (endMessage) {
            QVERIFY(viewer->sendWord(5));
            QVERIFY(viewer->sendInput(qovtest::keyStroke(letterKey(KeysBeforeLeaving))));
        }
        viewer->close();
        // The channel ends once what the viewer sent has been delivered, and its work process with it.
        QTRY_COMPARE_WITH_TIMEOUT(qovtest::workProcessPids(::getpid()), QList<qint64>(), Bound);
        const QList<unsigned> expected = letterCodes(log, 0, KeysBeforeLeaving);
        QCOMPARE(log.details(DesktopEvent::KeyDown), expected);
        QCOMPARE(log.details(DesktopEvent::KeyUp), expected);
    }
}

// A key every 100 ms while the work process is killed and replaced: the keys that came meanwhile wait in the
// viewer's socket and go to the replacement, none lost, none twice, in the order sent.
void TestInputDelivery::keysAcrossAReplacementArriveInOrder()
{
    std::unique_ptr<ScreenViewer> viewer;
    QOV_STEP(openViewer(viewer));
    const qint64 work = qovtest::workProcessPids(::getpid()).value(0);
    QVERIFY(work > 0);
    qovtest::DesktopInputLog log(display());
    QVERIFY(log.ok());
    QElapsedTimer sending;
    sending.start();
    bool killed = false;
    for (int i = 0; i < KeysAcrossTheKill; ++i) {
        QVERIFY(viewer->sendInput(qovtest::keyStroke(letterKey(i))));
        if (!killed && sending.elapsed() >= KillAfterMs) {
            ::kill(pid_t(work), SIGKILL);
            killed = true;
        }
        viewer->pumpFor(KeyEveryMs);
    }
    QVERIFY(killed);
    const QList<unsigned> expected = letterCodes(log, 0, KeysAcrossTheKill);
    QVERIFY2(viewer->pumpUntil([&] { return log.details(DesktopEvent::KeyUp).size() >= expected.size(); }, Bound),
             qPrintable(QStringLiteral("%1 of %2 keys reached the desktop")
                            .arg(log.details(DesktopEvent::KeyDown).size())
                            .arg(expected.size())));
    QCOMPARE(log.details(DesktopEvent::KeyDown), expected);
    QCOMPARE(log.details(DesktopEvent::KeyUp), expected);
    const QList<qint64> now = qovtest::workProcessPids(::getpid());
    QCOMPARE(now.size(), 1);
    QVERIFY(now.first() != work);
}

// A key and a button held when the work process dies, let go by the viewer before a replacement serves: the
// replacement lets go of both, and they stay up.
void TestInputDelivery::releaseDuringAnOutageLeavesNothingPressed()
{
    std::unique_ptr<ScreenViewer> viewer;
    QOV_STEP(openViewer(viewer));
    viewer->setKeepAlive(1000);
    qovtest::InputListener listener(display());
    QVERIFY(listener.ok());
    QVERIFY(viewer->sendInput({qovtest::keyRecord(0x41, 0), qovtest::mouseRecord(TMyInputEvent::LeftDown)}));
    QVERIFY2(viewer->pumpUntil(
                 [&] {
                     return listener.keysDown() == QList<unsigned> {KeycodeA}
                     && listener.buttonsDown() == LeftButtonBit;
                 },
                 Bound),
             qPrintable(viewer->failure()));

    const qint64 work = qovtest::workProcessPids(::getpid()).value(0);
    QVERIFY(work > 0);
    ::kill(pid_t(work), SIGKILL);
    viewer->pumpFor(ReleaseAfterKillMs);
    QVERIFY(viewer->sendInput(
        {qovtest::keyRecord(0x41, TMyInputEvent::KeyUp), qovtest::mouseRecord(TMyInputEvent::LeftUp)}));
    QVERIFY2(viewer->pumpUntil(
                 [&] {
                     const QList<qint64> now = qovtest::workProcessPids(::getpid());
                     return now.size() == 1 && now.first() != work && listener.keysDown().isEmpty()
                         && listener.buttonsDown() == 0;
                 },
                 Bound),
             qPrintable(QStringLiteral("keys %1, buttons 0x%2")
                            .arg(listener.keysDown().size())
                            .arg(listener.buttonsDown(), 0, 16)));
    // And nothing comes down again once the replacement has everything the viewer sent.
    listener.forget();
    QVERIFY(viewer->sendInput(qovtest::keyStroke(0x42)));
    QVERIFY(viewer->pumpUntil([&] { return listener.events().size() == 2; }, Bound));
    QCOMPARE(listener.keysDown(), QList<unsigned>());
    QCOMPARE(listener.buttonsDown(), 0u);
}

// One message with the points of a freehand stroke: the pointer goes through every one of them.
void TestInputDelivery::aStrokeIsReplayedPointByPoint()
{
    std::unique_ptr<ScreenViewer> viewer;
    QOV_STEP(openViewer(viewer));
    qovtest::DesktopInputLog log(display());
    QVERIFY(log.ok());
    QList<TMyInputEvent> stroke;
    QList<QPoint> expected;
    for (int i = 0; i < StrokePoints; ++i) {
        const quint32 x = 6000 + quint32(i) * 800;
        const quint32 y = 5000 + quint32(i) * 700;
        stroke << qovtest::mouseRecord(TMyInputEvent::MouseMove, x, y);
        expected << rootPoint(x, y);
    }
    QVERIFY(viewer->sendInput(stroke));
    QVERIFY2(viewer->pumpUntil([&] { return log.motions().contains(expected.last()); }, Bound),
             qPrintable(viewer->failure()));
    QCOMPARE(log.motions(), expected);
}

// Three channels of one session whose sockets close without a word: their places are given back as their close is
// seen, so the session opens a new channel at once, and the channels end with their work processes soon after.
void TestInputDelivery::abruptlyClosedChannelsMakeRoomAtOnce()
{
    const qovtest::ViewerLogon logon = qovtest::logOn(port(), Password);
    QVERIFY2(logon.ok, qPrintable(logon.failure));
    std::vector<std::unique_ptr<ScreenViewer>> viewers;
    for (int i = 0; i < TScreenChannelQuota::PerSession; ++i) {
        std::unique_ptr<ScreenViewer> viewer;
        QOV_STEP(openViewer(viewer, &logon));
        viewer->setKeepAlive(1000);
        viewers.push_back(std::move(viewer));
    }
    QTRY_COMPARE_WITH_TIMEOUT(qovtest::workProcessPids(::getpid()).size(), TScreenChannelQuota::PerSession, Bound);
    ScreenViewer refused(port(), logon);
    QVERIFY(!refused.open(ScreenViewer::AccessAnswered));
    QCOMPARE(refused.failure(), QStringLiteral("access answer 0"));

    viewers.clear();
    QElapsedTimer sinceClosed;
    sinceClosed.start();
    QTest::qWait(ReopenAfterMs);
    std::unique_ptr<ScreenViewer> next;
    QString lastFailure;
    for (;;) {
        next = std::make_unique<ScreenViewer>(port(), logon);
        if (next->open())
            break;
        lastFailure = next->failure();
        QVERIFY2(
            sinceClosed.elapsed() < ReopenBoundMs,
            qPrintable(
                QStringLiteral("still refused %1 ms after the close: %2").arg(sinceClosed.elapsed()).arg(lastFailure)));
        QTest::qWait(ReopenTryMs);
    }
    qInfo() << "a new channel opened" << sinceClosed.elapsed() << "ms after the others closed";
    QVERIFY2(next->pumpUntil([&] { return next->completeFrames() > 0; }, Bound), qPrintable(next->failure()));
    QVERIFY2(next->pumpUntil([] { return qovtest::workProcessPids(::getpid()).size() == 1; }, GoneChannelsEndBoundMs),
             qPrintable(QStringLiteral("%1 work processes left").arg(qovtest::workProcessPids(::getpid()).size())));
}

QOV_SCREEN_TEST_MAIN(TestInputDelivery)
#include "tst_input_delivery.moc"
