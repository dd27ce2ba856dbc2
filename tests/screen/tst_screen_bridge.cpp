// The host's screen bridge: the input and output threads between a viewer's socket and a work process (the real
// one, or a peer that plays one badly): frames that rebuild the root, the frame window, input with its block,
// keep-alives for a silent viewer, a replaced work process, and what ends each thread.
#include <QtTest>

#include <QElapsedTimer>
#include <QRandomGenerator>

#include <memory>

#include "capture_support.h"
#include "my_encryption.h"
#include "my_message.h"
#include "my_socket_base.h"
#include "screen_bridge_fixture.h"
#include "screen_channel_wire.h"
#include "screen_input_thread.h"
#include "screen_output_thread.h"
#include "screen_viewer.h"
#include "sockets_peer.h"
#include "startup_machine.h"
#include "test_support.h"
#include "work_channel.h"
#include "work_channel_client.h"

#include <signal.h>

using qovtest::ScreenViewer;
using Bridge = qovtest::ScreenBridge;
using qovtest::WorkProcess;

namespace {

constexpr int Bound = 20000;
constexpr unsigned KeycodeA = 38;
constexpr unsigned KeycodeB = 56;

QByteArray word(qint32 aValue)
{
    return TWireWriter(TByteOrder::BigEndian).int32(aValue).take();
}

QByteArray messageDocument(int aCode, const QByteArray& aData = QByteArrayLiteral("payload"))
{
    TMyMessage message;
    message.code = aCode;
    message.data = aData;
    QByteArray document;
    message.serialize(document);
    return document;
}

} // namespace

class TestScreenBridge : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void framesRebuildTheRoot();
    void frameWindow_data();
    void frameWindow();
    void acknowledgementsNeverOverfillTheWindow();
    void inputBlockDropsInputRecords();
    void silentViewerKeepsItsInputStream();
    void silentViewerEndsInputAfterReadTimeout();
    void inputEndsOn_data();
    void inputEndsOn();
    void goneSessionEndsBothThreads();
    void stopEndsBothThreadsWhileTheyWait_data();
    void stopEndsBothThreadsWhileTheyWait();
    void replacedWorkProcessIsPickedUp();
    void inputWaitsOutAnOutage();

    void malformedFrameBlockIsRefused_data();
    void malformedFrameBlockIsRefused();
    void workProcessRecordsReachTheViewer();
    void viewerRecordsReachTheWorkProcess();
    void longMessagesAreReadWhole_data();
    void longMessagesAreReadWhole();

private:
    std::unique_ptr<WorkProcess> startWork() { return fDesk->startWork(); }
    // Both threads on a fresh work process, and the viewer's picture complete.
    void openBridge(Bridge& aBridge, std::unique_ptr<WorkProcess>& aWork, bool aAcknowledge = true);
    QImage root() { return fDesk->root(); }

    std::unique_ptr<qovtest::BridgeDesk> fDesk;
};

void TestScreenBridge::initTestCase()
{
    fDesk = std::make_unique<qovtest::BridgeDesk>();
    QVERIFY(fDesk->isReady());
}

void TestScreenBridge::cleanupTestCase()
{
    fDesk.reset();
}

void TestScreenBridge::openBridge(Bridge& aBridge, std::unique_ptr<WorkProcess>& aWork, bool aAcknowledge)
{
    aWork = startWork();
    QVERIFY(aWork->program().isRunning());
    QVERIFY(aBridge.open());
    aBridge.viewer->setAcknowledge(aAcknowledge);
    aBridge.start(aWork->ipcId());
    QVERIFY2(aBridge.viewer->pumpUntilCanvas([this] { return root(); }, Bound),
             qPrintable(aBridge.viewer->failure()));
}

// ---------------------------------------------------------------------------------------------------------------
// ---------------------------------------------------------------------------------------------------------------
void TestScreenBridge::framesRebuildTheRoot()
{
    Bridge bridge;
    std::unique_ptr<WorkProcess> work;
    QOV_STEP(openBridge(bridge, work));
    qovtest::fillRootRect(fDesk->display(), QRect(100, 200, 300, 150), qRgb(200, 30, 40));
    qovtest::fillRootRect(fDesk->display(), QRect(1900, 1000, 20, 80), qRgb(10, 220, 40));
    QVERIFY2(bridge.viewer->pumpUntilCanvas([this] { return root(); }, Bound), qPrintable(bridge.viewer->failure()));
    // Every chunk held whole records: each was painted on its own without an error.
    QVERIFY(bridge.viewer->chunks() >= bridge.viewer->frames());
    // Once the viewer has read everything, nothing stays unsent on the host's side.
    QTRY_COMPARE_WITH_TIMEOUT((bridge.viewer->pumpFor(50), bridge.hostSocket->unsentBytes()), 0, Bound);
}

void TestScreenBridge::frameWindow_data()
{
    QTest::addColumn<bool>("acknowledge");
    QTest::newRow("acknowledging viewer") << true;
    QTest::newRow("viewer that never acknowledges") << false;
}

// Without acknowledgements the two permits go to the first two frames; every later frame waits out the
// window's 1000 ms, so the viewer still gets about one a second.
void TestScreenBridge::frameWindow()
{
    QFETCH(bool, acknowledge);
    Bridge bridge;
    std::unique_ptr<WorkProcess> work;
    QOV_STEP(openBridge(bridge, work, acknowledge));
    const int before = bridge.viewer->frames();
    QElapsedTimer timer;
    timer.start();
    int colour = 0;
    QVERIFY(bridge.viewer->pumpUntil(
        [&] {
            qovtest::fillRootRect(fDesk->display(), QRect(500, 400, 400, 300), qRgb(colour++ % 256, 90, 160));
            return timer.elapsed() >= 5000;
        },
        Bound));
    const QList<qint64> all = bridge.viewer->frameTimes();
    const int measured = all.size() - before;
    if (acknowledge) {
        QVERIFY2(measured >= 10, qPrintable(QString::number(measured)));
        return;
    }
    QVERIFY2(measured >= 3 && measured <= 7, qPrintable(QString::number(measured)));
    // Over the whole channel only the frames that found the two permits may follow another at once.
    int quick = 0;
    for (int i = 1; i < all.size(); ++i)
        quick += all[i] - all[i - 1] < 900 ? 1 : 0;
    QVERIFY2(quick <= 2, qPrintable(QStringLiteral("%1 quick frames of %2").arg(quick).arg(all.size())));
}

void TestScreenBridge::acknowledgementsNeverOverfillTheWindow()
{
    qovtest::SocketsPeer peer;
    Bridge bridge;
    QVERIFY(bridge.startOnPeer(peer, true));

    auto acknowledgeAndSettle = [&](int aAcknowledgements) {
        for (int i = 0; i < aAcknowledgements; ++i)
            bridge.viewer->sendAck();
        // Data behind the acknowledgements: once it reaches the work process, they have been handled.
        const QByteArray document = messageDocument(aAcknowledgements);
        bridge.viewer->sendPayload(14, bridge.viewer->envelope(document));
        QTRY_VERIFY_WITH_TIMEOUT(peer.received().contains(document), Bound);
    };
    QOV_STEP(acknowledgeAndSettle(3));
    QCOMPARE(bridge.sync.fFrameWindow.available(), 2);
    QVERIFY(bridge.sync.fFrameWindow.tryAcquire(2));
    QOV_STEP(acknowledgeAndSettle(1));
    QCOMPARE(bridge.sync.fFrameWindow.available(), 1);
    QOV_STEP(acknowledgeAndSettle(4));
    QCOMPARE(bridge.sync.fFrameWindow.available(), 2);
    QVERIFY(!bridge.input->isFinished());
}

void TestScreenBridge::inputBlockDropsInputRecords()
{
    qovtest::InputListener listener(fDesk->displayName());
    QVERIFY(listener.ok());
    Bridge bridge;
    std::unique_ptr<WorkProcess> work;
    QOV_STEP(openBridge(bridge, work));
    listener.forget();
    QVERIFY(bridge.viewer->sendWord(6, 1));
    QVERIFY(bridge.viewer->sendInput(qovtest::keyStroke(0x41)));
    // A payload that would end the channel if it were opened: while blocked it is dropped unread.
    QVERIFY(bridge.viewer->sendPayload(4, QByteArray(64, 'x')));
    QVERIFY(bridge.viewer->sendWord(6, 0));
    QVERIFY(bridge.viewer->sendInput(qovtest::keyStroke(0x42)));
    QTRY_COMPARE_WITH_TIMEOUT(listener.events().size(), 2, Bound);
    QCOMPARE(listener.events().at(0).detail, KeycodeB);
    QCOMPARE(listener.events().at(1).detail, KeycodeB);
    QVERIFY(!bridge.input->isFinished());
}

// The work process drops an input stream that hears nothing for 4 s; the keep-alives go on whatever the viewer
// does, so input after a long silence is replayed, not lost.
void TestScreenBridge::silentViewerKeepsItsInputStream()
{
    qovtest::InputListener listener(fDesk->displayName());
    QVERIFY(listener.ok());
    Bridge bridge;
    std::unique_ptr<WorkProcess> work;
    QOV_STEP(openBridge(bridge, work, false));
    listener.forget();
    bridge.viewer->pumpFor(6000);
    QVERIFY(bridge.input->isWorkConnected());
    QVERIFY(bridge.viewer->sendInput(qovtest::keyStroke(0x41)));
    QTRY_COMPARE_WITH_TIMEOUT(listener.events().size(), 2, 3000);
    QCOMPARE(listener.events().at(0).detail, KeycodeA);
}

void TestScreenBridge::silentViewerEndsInputAfterReadTimeout()
{
    Bridge bridge;
    std::unique_ptr<WorkProcess> work;
    // The acknowledgements of the first picture are the viewer's last words; the screen then stays still.
    QOV_STEP(openBridge(bridge, work));
    bridge.viewer->setAcknowledge(false);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(bridge.viewer->pumpUntil([&] { return bridge.input->isFinished(); }, Bound + 10000));
    QVERIFY2(timer.elapsed() >= bridge.hostSocket->readTimeout() - 1000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!bridge.output->isFinished());
}

void TestScreenBridge::inputEndsOn_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("end of input") << 0;
    QTest::newRow("input that does not decrypt") << 1;
    QTest::newRow("input that does not inflate") << 2;
    QTest::newRow("input that inflates past the bound") << 3;
    QTest::newRow("message that does not decrypt") << 4;
    QTest::newRow("data that does not decrypt") << 5;
    QTest::newRow("payload longer than the bound") << 6;
}

void TestScreenBridge::inputEndsOn()
{
    QFETCH(int, kind);
    Bridge bridge;
    std::unique_ptr<WorkProcess> work;
    QOV_STEP(openBridge(bridge, work));
    ScreenViewer& viewer = *bridge.viewer;
    const QByteArray garbage(48, 'g');
    switch (kind) {
    case 0:
        viewer.sendWord(5);
        break;
    case 1:
        viewer.sendPayload(4, garbage);
        break;
    case 2:
        viewer.sendPayload(4, viewer.envelope("no zlib stream"));
        break;
    case 3:
        viewer.sendPayload(4, viewer.seal(QByteArray(int(TScreenInputThread::MaxInflatedInput) + 20, '\0')));
        break;
    case 4:
        viewer.sendPayload(13, garbage);
        break;
    case 5:
        viewer.sendPayload(14, garbage);
        break;
    default:
        viewer.sendRaw(word(14) + word(TScreenChannelReader::MaxPayloadLength + 1));
        break;
    }
    QVERIFY(viewer.pumpUntil([&] { return bridge.input->isFinished(); }, Bound));
    // The output side is not the input's business: it goes on until the channel ends it.
    QVERIFY(!bridge.output->isFinished());
}

void TestScreenBridge::goneSessionEndsBothThreads()
{
    Bridge bridge;
    bridge.sessionLive = false;
    QVERIFY(bridge.open());
    bridge.start(QStringLiteral("no-such-process"));
    QVERIFY(bridge.input->wait(Bound));
    QVERIFY(bridge.output->wait(Bound));
    QVERIFY(!bridge.input->isWorkConnected());
    QVERIFY(!bridge.output->isWorkConnected());
    QCOMPARE(bridge.viewer->noFrames(), 0);
}

void TestScreenBridge::stopEndsBothThreadsWhileTheyWait_data()
{
    QTest::addColumn<bool>("withWork");
    QTest::newRow("still screen, silent viewer") << true;
    QTest::newRow("no work process to reach") << false;
}

// Each thread sleeps until something comes for it; a stop is one of those things, whatever else it waits for.
void TestScreenBridge::stopEndsBothThreadsWhileTheyWait()
{
    QFETCH(bool, withWork);
    Bridge bridge;
    std::unique_ptr<WorkProcess> work;
    if (withWork) {
        QOV_STEP(openBridge(bridge, work));
        bridge.viewer->setAcknowledge(false);
        QVERIFY(bridge.viewer->pumpUntil([&] { return bridge.input->isWorkConnected(); }, Bound));
    } else {
        QVERIFY(bridge.open());
        bridge.start(QStringLiteral("no-such-process-%1").arg(QRandomGenerator::global()->generate()));
        QVERIFY(bridge.input->isRunning() && bridge.output->isRunning());
    }
    bridge.input->requestStop();
    bridge.output->requestStop();
    QVERIFY(bridge.input->wait(Bound));
    QVERIFY(bridge.output->wait(Bound));
    QVERIFY(!bridge.input->isWorkConnected());
    QVERIFY(!bridge.output->isWorkConnected());
}

// The work process dies: the output thread reports no frame, and once the channel hands over a new process both
// threads connect to it; the new process sends the whole screen and replays input.
void TestScreenBridge::replacedWorkProcessIsPickedUp()
{
    qovtest::InputListener listener(fDesk->displayName());
    QVERIFY(listener.ok());
    Bridge bridge;
    std::unique_ptr<WorkProcess> work;
    QOV_STEP(openBridge(bridge, work));
    const int noFramesBefore = bridge.viewer->noFrames();
    ::kill(pid_t(work->program().pid()), SIGKILL);
    qovtest::fillRootRect(fDesk->display(), QRect(0, 0, 640, 480), qRgb(40, 40, 200));
    auto replacement = startWork();
    QVERIFY(replacement->program().isRunning());
    QElapsedTimer timer;
    timer.start();
    bridge.input->setWorkProcessId(replacement->ipcId());
    bridge.output->setWorkProcessId(replacement->ipcId());
    QVERIFY2(bridge.viewer->pumpUntilCanvas([this] { return root(); }, Bound), qPrintable(bridge.viewer->failure()));
    qInfo() << "picture again" << timer.elapsed() << "ms after the hand-over";
    QVERIFY(bridge.viewer->noFrames() > noFramesBefore);

    listener.forget();
    QTRY_VERIFY_WITH_TIMEOUT(bridge.input->isWorkConnected(), Bound);
    QVERIFY(bridge.viewer->sendInput(qovtest::keyStroke(0x42)));
    QTRY_COMPARE_WITH_TIMEOUT(listener.events().size(), 2, Bound);
    QCOMPARE(listener.events().at(0).detail, KeycodeB);
}

// No work process for longer than the viewer's read time-out: the input thread does not read the viewer meanwhile,
// yet a viewer that goes on speaking is not taken for a silent one; what it sent waits and reaches the work process
// that comes.
void TestScreenBridge::inputWaitsOutAnOutage()
{
    qovtest::InputListener listener(fDesk->displayName());
    QVERIFY(listener.ok());
    Bridge bridge;
    QVERIFY(bridge.open());
    bridge.start(QStringLiteral("no-such-process-%1").arg(QRandomGenerator::global()->generate()));
    ScreenViewer& viewer = *bridge.viewer;
    QVERIFY(viewer.sendInput(qovtest::keyStroke(0x41)));
    QElapsedTimer outage;
    outage.start();
    while (outage.elapsed() < bridge.hostSocket->readTimeout() + 2000) {
        QVERIFY(viewer.sendWord(8, 0));
        viewer.pumpFor(500);
    }
    QVERIFY(!bridge.input->isFinished());
    QVERIFY(bridge.hostSocket->unreadBytes() > 0);
    QCOMPARE(listener.events().size(), 0);

    listener.forget();
    auto work = startWork();
    QVERIFY(work->program().isRunning());
    bridge.input->setWorkProcessId(work->ipcId());
    bridge.output->setWorkProcessId(work->ipcId());
    QVERIFY(viewer.sendInput(qovtest::keyStroke(0x42)));
    QVERIFY(viewer.pumpUntil([&] { return listener.events().size() == 4; }, Bound));
    const QList<unsigned> order {KeycodeA, KeycodeA, KeycodeB, KeycodeB};
    for (int i = 0; i < order.size(); ++i)
        QCOMPARE(listener.events().at(i).detail, order.at(i));
}

// ---------------------------------------------------------------------------------------------------------------
void TestScreenBridge::malformedFrameBlockIsRefused_data()
{
    QTest::addColumn<QByteArray>("block");
    const QByteArray one = qovtest::frameRecords({100});
    QTest::newRow("record cut short") << one.left(one.size() - 1);
    QByteArray huge = one;
    qToLittleEndian<qint32>(INT_MAX, huge.data() + 4);
    QTest::newRow("payload length past the end") << huge;
    QTest::newRow("bytes after the last record") << one + QByteArray(3, 'x');
}

void TestScreenBridge::malformedFrameBlockIsRefused()
{
    QFETCH(QByteArray, block);
    qovtest::SocketsPeer peer;
    Bridge bridge;
    QVERIFY(bridge.startOnPeer(peer, false));
    peer.write(word(TWorkChannel::ScreenFrames) + word(block.size()) + block);
    // The connection is closed without an acknowledgement and nothing reaches the viewer but "no frame".
    QTRY_VERIFY_WITH_TIMEOUT(peer.peerClosed(), Bound);
    bridge.viewer->pumpFor(300);
    QCOMPARE(bridge.viewer->frames(), 0);
    QCOMPARE(bridge.viewer->chunks(), 0);
    QVERIFY(!peer.received().endsWith(word(TWorkChannel::ScreenAck)));
    QVERIFY(!bridge.output->isFinished());
}

void TestScreenBridge::workProcessRecordsReachTheViewer()
{
    qovtest::SocketsPeer peer;
    Bridge bridge;
    auto* queued = new TMyMessage;
    queued->code = 31;
    bridge.viewerQueue.addOutMsg(queued);
    QVERIFY(bridge.startOnPeer(peer, false));
    // The opening: command, nonce, then the two documents.
    QTRY_VERIFY_WITH_TIMEOUT(peer.received().size() > 8, Bound);
    QCOMPARE(peer.received().left(8), word(TWorkChannel::ScreenStream) + word(qint32(bridge.nonce)));

    const QByteArray data = messageDocument(41);
    const QByteArray hostMessage = messageDocument(42);
    peer.write(word(TWorkChannel::ScreenIdle) + word(TWorkChannel::ScreenFrames) + word(0)
               + word(TWorkChannel::ScreenViewerData) + word(data.size()) + data
               + word(TWorkChannel::ScreenHostMessage) + word(hostMessage.size()) + hostMessage + word(77)
               + word(TWorkChannel::ScreenViewerData) + word(0) + word(TWorkChannel::ScreenIdle));
    ScreenViewer& viewer = *bridge.viewer;
    QVERIFY(viewer.pumpUntil([&] { return viewer.noFrames() >= 3 && viewer.hostData().size() == 1; }, Bound));
    QCOMPARE(viewer.hostData().first(), data);
    QCOMPARE(viewer.hostMessages().size(), 1);
    TMyMessage fromQueue;
    fromQueue.unSerialize(viewer.hostMessages().first());
    QCOMPARE(fromQueue.code, 31);
    const std::unique_ptr<TMyMessage> forHost(bridge.fusQueue.takeInMsg());
    QVERIFY(forHost);
    QCOMPARE(forHost->code, 42);
    // Two acknowledgements: for the data and for the host message; none for the empty blocks.
    QTRY_VERIFY_WITH_TIMEOUT(peer.received().endsWith(word(1) + word(1)), Bound);
    QCOMPARE(viewer.frames(), 0);
}

void TestScreenBridge::viewerRecordsReachTheWorkProcess()
{
    qovtest::SocketsPeer peer;
    Bridge bridge;
    auto* hostMessage = new TMyMessage;
    hostMessage->code = 51;
    bridge.fusQueue.addOutMsg(hostMessage);
    QVERIFY(bridge.startOnPeer(peer, true));

    const QByteArray data = messageDocument(61);
    const QByteArray block = qovtest::inputBlock({qovtest::keyRecord(0x41, 0)});
    TMyMessage viewerMessage;
    viewerMessage.code = 62;
    ScreenViewer& viewer = *bridge.viewer;
    QVERIFY(viewer.sendPayload(14, viewer.envelope(data)));
    QVERIFY(viewer.sendInput({qovtest::keyRecord(0x41, 0)}));
    QVERIFY(viewer.sendMessage(13, viewerMessage));

    QByteArray hostDocument;
    {
        TMyMessage expected;
        expected.code = 51;
        expected.serialize(hostDocument);
    }
    // In order, keep-alives (kind 7) wherever they fell: the opening, the host message that was queued first,
    // then the viewer's data and input; the viewer's message stays on the host for its channel.
    const QByteArray expected = word(TWorkChannel::InputStream) + word(qint32(bridge.nonce))
        + word(TWorkChannel::InputHostMessage) + word(hostDocument.size()) + hostDocument
        + word(TWorkChannel::InputViewerData) + word(data.size()) + data + word(TWorkChannel::InputRecords)
        + word(block.size()) + block;
    const auto withoutKeepAlives = [&peer] { return peer.received().replace(word(7), QByteArray()); };
    QTRY_COMPARE_WITH_TIMEOUT(withoutKeepAlives(), expected, Bound);
    std::unique_ptr<TMyMessage> forChannel;
    const auto takeForChannel = [&] {
        if (!forChannel)
            forChannel.reset(bridge.viewerQueue.takeInMsg());
        return forChannel != nullptr;
    };
    QTRY_VERIFY_WITH_TIMEOUT(takeForChannel(), Bound);
    QCOMPARE(forChannel->code, 62);
    // Keep-alives go on by themselves, one per interval and no faster: three more span at least two intervals,
    // less what the first may have spent on the way.
    const int before = peer.received().count(word(7));
    QElapsedTimer timer;
    timer.start();
    QTRY_VERIFY_WITH_TIMEOUT(peer.received().count(word(7)) >= before + 3, Bound);
    QVERIFY2(timer.elapsed() >= TScreenInputThread::KeepAliveIntervalMs, qPrintable(QString::number(timer.elapsed())));
}

void TestScreenBridge::longMessagesAreReadWhole_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("size"); // blocked input: the payload's length; otherwise the plain data's
    QTest::addColumn<bool>("blocked");
    // Read past undecrypted while the input block is set, so any length up to the bound may be sent.
    QTest::newRow("blocked input of 64 KiB + 1") << 4 << 64 * 1024 + 1 << true;
    QTest::newRow("blocked input of 1 MiB") << 4 << 1024 * 1024 << true;
    // Envelopes of 65,556 and 1,048,564 bytes: the first past 64 KiB and the last within 1 MiB.
    QTest::newRow("data past 64 KiB") << 14 << 65530 << false;
    QTest::newRow("data of nearly 1 MiB") << 14 << 1048543 << false;
    QTest::newRow("a message past 64 KiB") << 13 << 70000 << false;
    // Records that do not compress: the envelope is as long as they are.
    QTest::newRow("input records of 512 KiB") << 4 << 512 * 1024 << false;
}

// A message longer than the read-ahead is taken whole once its length is known, and what follows it is read on.
void TestScreenBridge::longMessagesAreReadWhole()
{
    QFETCH(int, type);
    QFETCH(int, size);
    QFETCH(bool, blocked);
    qovtest::SocketsPeer peer;
    Bridge bridge;
    QVERIFY(bridge.startOnPeer(peer, true));
    ScreenViewer& viewer = *bridge.viewer;
    QByteArray plain(size, Qt::Uninitialized);
    for (char& byte : plain)
        byte = char(QRandomGenerator::global()->generate());
    QByteArray expected;
    if (blocked) {
        QVERIFY(viewer.sendWord(6, 1));
        QVERIFY(viewer.sendPayload(4, plain));
        QVERIFY(viewer.sendWord(6, 0));
    } else if (type == 4) {
        QVERIFY(viewer.sendPayload(4, viewer.seal(plain)));
        expected = word(TWorkChannel::InputRecords) + word(plain.size()) + plain;
    } else if (type == 14) {
        QVERIFY(viewer.sendPayload(14, viewer.envelope(plain)));
        expected = word(TWorkChannel::InputViewerData) + word(plain.size()) + plain;
    } else {
        TMyMessage message;
        message.code = 71;
        message.data = plain.toBase64();
        QVERIFY(viewer.sendMessage(13, message));
    }
    // Data behind it: once it arrives, everything before it has been read.
    const QByteArray marker = messageDocument(72);
    QVERIFY(viewer.sendPayload(14, viewer.envelope(marker)));
    QTRY_VERIFY_WITH_TIMEOUT(peer.received().contains(marker), Bound);
    if (!expected.isEmpty())
        QVERIFY(peer.received().contains(expected));
    if (type == 13) {
        const std::unique_ptr<TMyMessage> taken(bridge.viewerQueue.takeInMsg());
        QVERIFY(taken);
        QCOMPARE(taken->code, 71);
    }
    QVERIFY(!bridge.input->isFinished());
}

QOV_STARTUP_TEST_MAIN(TestScreenBridge)
#include "tst_screen_bridge.moc"
