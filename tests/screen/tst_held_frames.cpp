// A viewer that falls behind, seen from the screen bridge and from the work process: the host acknowledges a frame
// only once the viewer has taken it, so the work process holds its next one; the work process waits for that
// acknowledgement while the host's input stream lives, gathering the changes meanwhile in bounded memory; a viewer
// that takes nothing is dropped once nothing has drained for the host's limit; and what drains counts the system's
// send queue as well as the host's own.
#include <QtTest>

#include <QElapsedTimer>

#include <memory>

#include "capture_support.h"
#include "my_socket_base.h"
#include "process_memory.h"
#include "screen_bridge_fixture.h"
#include "screen_channel_wire.h"
#include "screen_output_thread.h"
#include "screen_viewer.h"
#include "sockets_peer.h"
#include "startup_machine.h"
#include "test_support.h"
#include "wire_format.h"
#include "work_channel.h"
#include "work_channel_client.h"

using qovtest::ScreenViewer;
using qovtest::WorkChannelClient;
using qovtest::WorkProcess;
using Bridge = qovtest::ScreenBridge;

namespace {

constexpr int Bound = 20000;
// The work process's read time-out on local connections.
constexpr int LocalReadTimeout = 4000;
// A frame far larger than every buffer between the host's socket and a viewer that does not read.
constexpr int BigFrameRecords = 400;
constexpr int BigFrameRecordPayload = 40000;
// Noise that keeps two bits of each colour: a full-screen frame of about 1.6 MB.
constexpr quint32 CoarseNoise = 0x00c0c0c0;
constexpr qint64 AllowedGrowthKiB = 64 * 1024;

QByteArray word(qint32 aValue)
{
    return TWireWriter(TByteOrder::BigEndian).int32(aValue).take();
}

// A work process with its screen stream open and the picture across, and its input stream when one is asked for:
// the two connections of one screen channel, as the host's two threads hold them.
struct Streams
{
    std::unique_ptr<WorkProcess> work;
    WorkChannelClient screen;
    WorkChannelClient input;
    qovtest::FrameCanvas canvas {QSize(1920, 1080)};
};

} // namespace

class TestHeldFrames : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void frameIsAcknowledgedOnceTheViewerHasTakenIt();
    void heldAnswerKeepsTheScreenStream();
    void heldAnswerWithoutTheHostEndsTheStream_data();
    void heldAnswerWithoutTheHostEndsTheStream();
    void viewerThatDoesNotReadIsDropped();
    void untakenBytesCountTheSystemsQueue_data();
    void untakenBytesCountTheSystemsQueue();

private:
    void openStreams(Streams& aStreams, quint32 aNonce, bool aInput);
    // Reads screen records, acknowledging each, until the canvas shows the root and the screen is still.
    bool rebuildUntilRoot(Streams& aStreams);
    // Reads until a frame comes and leaves it unacknowledged.
    bool takeFrameWithoutAnswer(Streams& aStreams);
    QImage root() { return fDesk->root(); }

    std::unique_ptr<qovtest::BridgeDesk> fDesk;
};

void TestHeldFrames::initTestCase()
{
    fDesk = std::make_unique<qovtest::BridgeDesk>();
    QVERIFY(fDesk->isReady());
}

void TestHeldFrames::cleanupTestCase()
{
    fDesk.reset();
}

void TestHeldFrames::openStreams(Streams& aStreams, quint32 aNonce, bool aInput)
{
    aStreams.work = fDesk->startWork();
    QVERIFY(aStreams.work->program().isRunning());
    QVERIFY(aStreams.screen.connectTo(aStreams.work->ipcId()));
    QVERIFY(aStreams.screen.openScreenStream(aNonce));
    QVERIFY(rebuildUntilRoot(aStreams));
    if (!aInput)
        return;
    QVERIFY(aStreams.input.connectTo(aStreams.work->ipcId()));
    QVERIFY(aStreams.input.openInputStream(aNonce));
    QVERIFY(aStreams.input.keepAlive());
}

bool TestHeldFrames::rebuildUntilRoot(Streams& aStreams)
{
    return QTest::qWaitFor(
        [&] {
            qint32 kind = -1;
            QByteArray frames;
            if (!aStreams.screen.readScreenRecord(kind, frames, 2000))
                return false;
            if (kind == TWorkChannel::ScreenFrames)
                aStreams.canvas.paint(frames);
            return kind == TWorkChannel::ScreenIdle && aStreams.canvas.equals(root());
        },
        Bound);
}

bool TestHeldFrames::takeFrameWithoutAnswer(Streams& aStreams)
{
    return QTest::qWaitFor(
        [&] {
            qint32 kind = -1;
            QByteArray frames;
            if (!aStreams.screen.readScreenRecord(kind, frames, 2000, false) || kind != TWorkChannel::ScreenFrames)
                return false;
            aStreams.canvas.paint(frames);
            return true;
        },
        Bound);
}

// ---------------------------------------------------------------------------------------------------------------
// The host writes a frame only as fast as the viewer takes it, and tells the work process that the frame is taken
// only then: until the viewer reads, no acknowledgement goes back and the host's socket holds no more than its room
// and one chunk.
void TestHeldFrames::frameIsAcknowledgedOnceTheViewerHasTakenIt()
{
    qovtest::SocketsPeer peer;
    Bridge bridge;
    QVERIFY(bridge.startOnPeer(peer, false));
    ScreenViewer& viewer = *bridge.viewer;
    viewer.limitReceiveBuffers(32 * 1024);
    viewer.stopReading();

    const QByteArray block = qovtest::frameRecords(QVector<int>(BigFrameRecords, BigFrameRecordPayload).toList());
    QList<QByteArray> chunks;
    QVERIFY(TFrameChunker::split(block, chunks));
    peer.write(word(TWorkChannel::ScreenFrames) + word(block.size()) + block);

    // The host has written what fits and waits for the viewer.
    qint64 mostUnsent = 0;
    const auto waiting = [&] {
        mostUnsent = qMax(mostUnsent, bridge.hostSocket->unsentBytes());
        return bridge.hostSocket->unsentBytes() > TScreenOutputThread::ViewerRoomBytes;
    };
    QTRY_VERIFY_WITH_TIMEOUT(waiting(), Bound);
    QVERIFY2(!peer.received().endsWith(word(TWorkChannel::ScreenAck)), "acknowledged before the viewer read");

    viewer.resumeReading();
    int chunksRead = 0;
    int frameBegins = 0;
    const bool allRead = QTest::qWaitFor(
        [&] {
            mostUnsent = qMax(mostUnsent, bridge.hostSocket->unsentBytes());
            qovtest::ScreenMessage message;
            while (chunksRead < chunks.size() && viewer.readMessage(message, 10)) {
                frameBegins += message.type == ScreenViewer::TypeFrameBegin ? 1 : 0;
                chunksRead += message.type == ScreenViewer::TypeFrameChunk ? 1 : 0;
            }
            return chunksRead == chunks.size();
        },
        Bound);
    QVERIFY2(allRead, qPrintable(QStringLiteral("%1 of %2 chunks").arg(chunksRead).arg(chunks.size())));
    QCOMPARE(frameBegins, 1);
    QTRY_VERIFY_WITH_TIMEOUT(peer.received().endsWith(word(TWorkChannel::ScreenAck)), Bound);
    qInfo() << "frame of" << block.size() << "bytes; most unsent on the host" << mostUnsent << "bytes";
    // Never more than the room and one chunk with its header and envelope.
    QVERIFY2(mostUnsent
                 <= TScreenOutputThread::ViewerRoomBytes + TFrameChunker::ChunkThreshold + BigFrameRecordPayload + 1024,
             qPrintable(QString::number(mostUnsent)));
    QVERIFY(!bridge.output->isFinished());
}

// The host holds its answer back past the read time-out while its input stream keeps the session: the work process
// waits, sends nothing meanwhile and does not pile up what changes on the screen; once answered, its next frame
// brings the picture to what the screen shows now.
void TestHeldFrames::heldAnswerKeepsTheScreenStream()
{
    Streams streams;
    QOV_STEP(openStreams(streams, 31, true));
    quint32 seed = 1;
    qovtest::paintRootNoise(fDesk->display(), QRect(0, 0, 1920, 1080), seed++, CoarseNoise);
    QVERIFY(takeFrameWithoutAnswer(streams));

    qovtest::MemoryWatch memory(streams.work->program().pid());
    QElapsedTimer held;
    held.start();
    // Twice the read time-out, the screen changing all over, the input stream's keep-alives going on.
    const auto holding = [&] {
        qovtest::paintRootNoise(fDesk->display(), QRect(0, 0, 1920, 1080), seed++, CoarseNoise);
        memory.sample();
        return !streams.input.keepAlive() || streams.screen.unread() > 0 || held.elapsed() >= 2 * LocalReadTimeout;
    };
    QVERIFY(QTest::qWaitFor(holding, Bound));
    QVERIFY2(held.elapsed() >= 2 * LocalReadTimeout, "the input stream ended while the answer was held");
    QCOMPARE(streams.screen.unread(), 0);
    QVERIFY(!streams.screen.isClosed());

    QVERIFY(streams.screen.writeWord(TWorkChannel::ScreenAck));
    QElapsedTimer catchUp;
    catchUp.start();
    QVERIFY(rebuildUntilRoot(streams));
    qInfo() << "answer held" << held.elapsed() << "ms; picture equal to the root" << catchUp.elapsed()
            << "ms after it; work process grew by" << memory.growthKiB() << "KiB while holding";
    if (qovtest::MemoryIsMeasurable)
        QVERIFY2(memory.growthKiB() < AllowedGrowthKiB, qPrintable(QString::number(memory.growthKiB())));
}

void TestHeldFrames::heldAnswerWithoutTheHostEndsTheStream_data()
{
    QTest::addColumn<bool>("inputStream");
    QTest::newRow("no input stream") << false;
    QTest::newRow("an input stream that falls silent") << true;
}

// Without a host to be heard the wait for an answer is bounded like any read: the read time-out after the input
// stream has gone, or at once without one.
void TestHeldFrames::heldAnswerWithoutTheHostEndsTheStream()
{
    QFETCH(bool, inputStream);
    Streams streams;
    QOV_STEP(openStreams(streams, 32, inputStream));
    // Counted from before the host's last sign of life: its last keep-alive, or the frame it leaves unanswered.
    QElapsedTimer timer;
    timer.start();
    if (inputStream)
        QVERIFY(streams.input.keepAlive());
    qovtest::fillRootRect(fDesk->display(), QRect(200, 200, 300, 200), qRgb(200, 100, inputStream ? 50 : 150));
    QVERIFY(takeFrameWithoutAnswer(streams));
    const int limit = (inputStream ? 2 : 1) * LocalReadTimeout;
    QVERIFY(streams.screen.waitForClosed(limit + Bound));
    qInfo() << "stream ended" << timer.elapsed() << "ms after the host was last heard";
    QVERIFY2(timer.elapsed() >= limit - 1000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(streams.work->program().isRunning());
}

// A viewer that keeps its channel but takes nothing while the screen changes all over: what the host has written
// and the system has not taken stays within the room and one frame, and the viewer is dropped once nothing has
// drained for the host's limit, not sooner.
void TestHeldFrames::viewerThatDoesNotReadIsDropped()
{
    const auto work = fDesk->startWork();
    QVERIFY(work->program().isRunning());
    Bridge bridge;
    QVERIFY(bridge.open());
    bridge.viewer->setAcknowledge(false);
    bridge.start(work->ipcId());
    QVERIFY2(bridge.viewer->pumpUntilCanvas([this] { return root(); }, Bound), qPrintable(bridge.viewer->failure()));
    bridge.viewer->limitReceiveBuffers(32 * 1024);
    bridge.viewer->stopReading();
    qint64 mostUnsent = 0;
    quint32 seed = 1;
    QElapsedTimer timer;
    timer.start();
    QElapsedTimer sinceSent;
    sinceSent.start();
    const bool dropped = QTest::qWaitFor(
        [&] {
            qovtest::paintRootNoise(fDesk->display(), QRect(0, 0, 1920, 1080), seed++);
            mostUnsent = qMax(mostUnsent, bridge.hostSocket->unsentBytes());
            // The viewer still talks, so only what it fails to take can end its channel.
            if (sinceSent.elapsed() >= 2000) {
                bridge.viewer->sendWord(8, 0);
                sinceSent.restart();
            }
            return bridge.output->isFinished();
        },
        TScreenOutputThread::NoDrainLimitMs + 2 * Bound);
    qInfo() << "dropped after" << timer.elapsed() << "ms; most unsent" << mostUnsent << "bytes";
    QVERIFY(dropped);
    QVERIFY2(timer.elapsed() >= TScreenOutputThread::NoDrainLimitMs, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!bridge.input->isFinished());
    // The room, one frame of noise the size of the screen (24-bit BMP, barely compressed) and what was on the way.
    QVERIFY2(mostUnsent <= TScreenOutputThread::ViewerRoomBytes + 8 * 1024 * 1024,
             qPrintable(QString::number(mostUnsent)));
}

void TestHeldFrames::untakenBytesCountTheSystemsQueue_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("tcp") << QStringLiteral("tcp");
    QTest::newRow("local") << QStringLiteral("local");
}

// While the peer reads nothing, the system holds bytes for it beyond what this process still has, and they count as
// not taken; once the peer has read everything, nothing is left untaken.
void TestHeldFrames::untakenBytesCountTheSystemsQueue()
{
    QFETCH(QString, kind);
    const qovtest::SocketPair pair = qovtest::openSocketPair(kind);
    QVERIFY(pair);
    TMySocketBase& reader = *pair.client;
    TMySocketBase& writer = *pair.server;
    reader.setReadBudget(0);
    const QByteArray piece(64 * 1024, 'u');
    const int pieces = 64;
    for (int i = 0; i < pieces; ++i)
        QVERIFY(writer.writeData(piece));
    // The system's queue comes and goes while the reader's side fills its own buffer: one look is judged whole,
    // never looked at twice.
    qint64 untaken = 0;
    qint64 unsent = 0;
    QVERIFY(QTest::qWaitFor(
        [&] {
            untaken = writer.untakenBytes();
            unsent = writer.unsentBytes();
            return untaken > unsent;
        },
        Bound));
    qInfo() << kind << "untaken" << untaken << "of which unsent" << unsent;
    // A local socket's queue is counted as the system keeps it, with its bookkeeping of each piece.
    const qint64 written = qint64(pieces) * piece.size();
    QVERIFY2(untaken <= (kind == QLatin1String("local") ? written + written / 16 : written),
             qPrintable(QString::number(untaken)));

    reader.setReadBudget(-1);
    QByteArray all;
    QVERIFY(reader.readData(qint64(pieces) * piece.size(), all));
    QCOMPARE(all, piece.repeated(pieces));
    QTRY_COMPARE_WITH_TIMEOUT(writer.untakenBytes(), qint64(0), Bound);
}

QOV_STARTUP_TEST_MAIN(TestHeldFrames)
#include "tst_held_frames.moc"
