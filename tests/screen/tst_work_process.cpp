// The work process started for real and driven over its channel from the host's end: screen size, frame records
// that rebuild the screen, idle reports, the input stream's records and answers, its drain, streams that end or come
// again (what an input stream queued outlives it), and the process's own end once no marker lives.
#include <QtTest>

#include <QElapsedTimer>

#include <climits>
#include <memory>

#include "app_instance_thread.h"
#include "capture_support.h"
#include "host_work_module.h"
#include "instance_watch.h"
#include "my_message.h"
#include "rsp_classes.h"
#include "screen_event.h"
#include "startup_machine.h"
#include "test_support.h"
#include "work_channel_client.h"

using qovtest::WorkChannelClient;
using qovtest::WorkProcess;

// Runs a fixture step that verifies as it goes; the test ends at the first step that failed.
#define STEP(aCall)                                                                                                    \
    do {                                                                                                               \
        aCall;                                                                                                         \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)

namespace {

constexpr int Bound = 20000;
constexpr unsigned KeycodeA = 38;
// The marker watch's verdict: three checks of up to 2000 + 5000 ms, and the process's own end after it.
constexpr int WatchBound = TInstanceWatch::DeadChecksToQuit * (TInstanceWatch::CheckInterval + TInstanceWatch::ProbeTimeout)
    + 10000;
// The work process's read time-out on local connections, after which a silent host is dropped.
constexpr int LocalReadTimeout = 4000;
constexpr qint32 KeepAliveKind = 7;
constexpr qint32 DrainKind = 8;
// An input stream that comes before its screen stream is served as soon as the screen stream has listed their
// session, not at a later look.
constexpr int ServedAfterScreenMs = 300;

using qovtest::inputBlock;

TMyInputEvent moveTo(quint32 aX, quint32 aY)
{
    return qovtest::mouseRecord(TMyInputEvent::MouseMove, aX, aY);
}

TMyInputEvent keyA(qint32 aFlags = 0)
{
    return qovtest::keyRecord(0x41, aFlags);
}

QByteArray messageDocument(int aCode)
{
    TMyMessage msg;
    msg.code = aCode;
    msg.data = "payload";
    QByteArray document;
    msg.serialize(document);
    return document;
}

QByteArray word(qint32 aValue)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian<qint32>(aValue, bytes.data());
    return bytes;
}

// A work process with both streams of one screen channel open, as the host's two screen threads have them.
struct OpenChannel
{
    std::unique_ptr<WorkProcess> work;
    WorkChannelClient screen;
    WorkChannelClient input;
};

} // namespace

class TestWorkProcess : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void terminalSessionInfo_data();
    void terminalSessionInfo();
    void otherCommandsAreClosedWithoutAnswer_data();
    void otherCommandsAreClosedWithoutAnswer();
    void endpointInUseIsLeftToItsServer();
    void screenStreamRebuildsTheRoot();
    void stillScreenSendsIdleRecords();
    void refusedScreenOpeningCreatesNothing_data();
    void refusedScreenOpeningCreatesNothing();
    void inputStreamWaitsForItsScreenStream_data();
    void inputStreamWaitsForItsScreenStream();
    void inputStreamRecords_data();
    void inputStreamRecords();
    void inputRecordsReachTheDisplay();
    void endOfScreenStreamEndsInputStream();
    void drainAnsweredOnceEverythingIsReplayed_data();
    void drainAnsweredOnceEverythingIsReplayed();
    void closedInputStreamLeavesWhatItQueued();
    void secondInputStreamReplacesFirst();
    void secondScreenStreamReplacesFirst();
    void livesWhileAMarkerLivesAndEndsAfter();
    void endsByItselfWithStreamsOpen();
    void terminationGivesBackHeldInput();

private:
    // A work process of the test's user (whose settings marker lives) on the test's X server, ready to serve.
    std::unique_ptr<WorkProcess> startWork(const QProcessEnvironment& aExtra = QProcessEnvironment());
    // Opens the screen stream and reads records until the whole screen has come across.
    void openScreen(WorkChannelClient& aClient, const WorkProcess& aWork, quint32 aNonce,
                    qovtest::FrameCanvas* aCanvas = nullptr);
    // Reads screen-stream records, acknowledging frames, until the canvas shows exactly what the root shows.
    bool rebuildUntilRoot(WorkChannelClient& aClient, qovtest::FrameCanvas& aCanvas);
    void openInput(WorkChannelClient& aClient, const WorkProcess& aWork, quint32 aNonce);
    void openChannel(OpenChannel& aChannel, quint32 aNonce);
    // Sends the records on the input stream and waits until the display holds exactly these keys down.
    void hold(qovtest::InputListener& aListener, WorkChannelClient& aInput, const QList<TMyInputEvent>& aRecords,
              const QList<unsigned>& aKeys);

    std::unique_ptr<qovtest::TestXvfb> fServer;
    qovtest::DisplayPtr fDisplay; // keeps the server from resetting, and draws on its root
    qovtest::IsolatedEnv fEnv;
    std::unique_ptr<TAppInstanceThread> fMarker;
};

void TestWorkProcess::initTestCase()
{
    // The server runs in this test's IPC namespace, so the work process can share memory with it.
    fServer = std::make_unique<qovtest::TestXvfb>();
    QVERIFY(fServer->isRunning());
    fDisplay = qovtest::openTestDisplay(fServer->display());
    QVERIFY(fDisplay);
    fMarker = std::make_unique<TAppInstanceThread>(
        TAppInstanceThread::correctMutexName(TAppInstanceThread::Mutex_QOV_User_Config + fEnv.user()),
        TAppInstanceThread::InstanceValue);
    QVERIFY(fMarker->createMarker());
    fMarker->start();
}

void TestWorkProcess::cleanupTestCase()
{
    fMarker.reset();
    fDisplay.reset();
    fServer.reset();
}

std::unique_ptr<WorkProcess> TestWorkProcess::startWork(const QProcessEnvironment& aExtra)
{
    auto work = std::make_unique<WorkProcess>(fEnv, fServer->display(), aExtra);
    if (!work->waitReady())
        qWarning().noquote() << work->program().errorOutput();
    return work;
}

void TestWorkProcess::openScreen(WorkChannelClient& aClient, const WorkProcess& aWork, quint32 aNonce,
                                 qovtest::FrameCanvas* aCanvas)
{
    QVERIFY(aClient.connectTo(aWork.ipcId()));
    QVERIFY(aClient.openScreenStream(aNonce));
    // Once the picture is across, a still screen sends only idle records, which need no acknowledgement.
    qovtest::FrameCanvas own(QSize(1920, 1080));
    QVERIFY(rebuildUntilRoot(aClient, aCanvas ? *aCanvas : own));
}

bool TestWorkProcess::rebuildUntilRoot(WorkChannelClient& aClient, qovtest::FrameCanvas& aCanvas)
{
    return QTest::qWaitFor(
        [&] {
            qint32 kind = -1;
            QByteArray frames;
            if (!aClient.readScreenRecord(kind, frames, 2000))
                return false;
            if (kind == 1)
                aCanvas.paint(frames);
            return kind == 0 && aCanvas.equals(qovtest::grabRootReference(fDisplay.get()));
        },
        Bound);
}

void TestWorkProcess::openInput(WorkChannelClient& aClient, const WorkProcess& aWork, quint32 aNonce)
{
    QVERIFY(aClient.connectTo(aWork.ipcId()));
    QVERIFY(aClient.openInputStream(aNonce));
    QVERIFY(aClient.keepAlive());
}

void TestWorkProcess::openChannel(OpenChannel& aChannel, quint32 aNonce)
{
    aChannel.work = startWork();
    STEP(openScreen(aChannel.screen, *aChannel.work, aNonce));
    STEP(openInput(aChannel.input, *aChannel.work, aNonce));
}

void TestWorkProcess::hold(qovtest::InputListener& aListener, WorkChannelClient& aInput,
                           const QList<TMyInputEvent>& aRecords, const QList<unsigned>& aKeys)
{
    const QByteArray block = inputBlock(aRecords);
    qint32 answer = 0;
    QVERIFY(aInput.sendInput(1, block, answer));
    QCOMPARE(answer, block.size());
    QTRY_COMPARE_WITH_TIMEOUT(aListener.keysDown(), aKeys, Bound);
}

void TestWorkProcess::terminalSessionInfo_data()
{
    QTest::addColumn<QString>("scaleFactor");
    QTest::newRow("unscaled") << QString();
    QTest::newRow("scale factor 2") << QStringLiteral("2");
    QTest::newRow("scale factor 1.5") << QStringLiteral("1.5");
}

void TestWorkProcess::terminalSessionInfo()
{
    QFETCH(QString, scaleFactor);
    QProcessEnvironment extra;
    if (!scaleFactor.isEmpty())
        extra.insert(QStringLiteral("QT_SCALE_FACTOR"), scaleFactor);
    const auto work = startWork(extra);
    QVERIFY(work->program().isRunning());

    WorkChannelClient client;
    QVERIFY(client.connectTo(work->ipcId()));
    TXmlRspConfigMsg config;
    config.fps = 99;
    QVERIFY(client.requestTerminalInfo(config));
    // The size that frames carry: the root in device pixels.
    QCOMPARE(config.screen_width, 1920u);
    QCOMPARE(config.screen_height, 1080u);
    QCOMPARE(config.fps, 0);
    QCOMPARE(config.pixel_format, quint8(0));
    QCOMPARE(config.terminal_session_id, 0);
    QVERIFY(client.waitForClosed(Bound));
    QCOMPARE(client.unread(), 0);
}

void TestWorkProcess::otherCommandsAreClosedWithoutAnswer_data()
{
    QTest::addColumn<qint32>("command");
    QTest::newRow("0") << 0;
    QTest::newRow("1") << 1;
    QTest::newRow("6") << 6;
    QTest::newRow("largest") << INT_MAX;
    QTest::newRow("all bits") << -1;
}

void TestWorkProcess::otherCommandsAreClosedWithoutAnswer()
{
    QFETCH(qint32, command);
    const auto work = startWork();
    WorkChannelClient client;
    QVERIFY(client.connectTo(work->ipcId()));
    QElapsedTimer timer;
    timer.start();
    // Bytes after the word would be a screen nonce or more; nothing reads them.
    QVERIFY(client.writeRaw(word(command) + word(1)));
    QVERIFY(client.waitForClosed(Bound));
    QVERIFY2(timer.elapsed() < LocalReadTimeout - 1000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(client.unread(), 0);
    QVERIFY(work->program().isRunning());
}

// A second process of the same id finds the endpoint served: it ends at once, saying why, so that its starter can
// start another under a new id; it does not live on without an endpoint.
void TestWorkProcess::endpointInUseIsLeftToItsServer()
{
    const auto work = startWork();
    qovtest::StartedProgram second({QStringLiteral("-work"), QStringLiteral("-ipc"), work->ipcId()},
                                   fEnv.environment(fServer->display()));
    QElapsedTimer timer;
    timer.start();
    QVERIFY2(second.waitForNormalExit(Bound), qPrintable(second.errorOutput()));
    QCOMPARE(second.exitCode(), THostWorkModule::NoEndpointExitCode);
    // Well before the marker watch could have ended it.
    QVERIFY2(timer.elapsed() < TInstanceWatch::CheckInterval, qPrintable(QString::number(timer.elapsed())));
    QVERIFY2(second.errorOutput().contains(QStringLiteral("Error initIPC (work)")), qPrintable(second.errorOutput()));
    QVERIFY2(second.errorOutput().contains(QStringLiteral("cannot listen on qov_ipc_%1; ending").arg(work->ipcId())),
             qPrintable(second.errorOutput()));
    // The first process still owns the endpoint and answers on it.
    WorkChannelClient client;
    QVERIFY(client.connectTo(work->ipcId()));
    TXmlRspConfigMsg config;
    QVERIFY(client.requestTerminalInfo(config));
    QCOMPARE(config.screen_width, 1920u);
}

void TestWorkProcess::screenStreamRebuildsTheRoot()
{
    Display* display = fDisplay.get();
    qovtest::fillRootRect(display, QRect(0, 0, 1920, 1080), qRgb(30, 40, 50));
    qovtest::fillRootRect(display, QRect(100, 100, 400, 300), qRgb(200, 10, 10));
    qovtest::fillRootRect(display, QRect(1900, 0, 20, 1080), qRgb(10, 200, 10));
    const auto work = startWork();
    WorkChannelClient client;
    qovtest::FrameCanvas canvas(QSize(1920, 1080));
    STEP(openScreen(client, *work, 7, &canvas));

    const QList<QRect> shapes{QRect(0, 0, 1, 1),      QRect(1919, 0, 1, 1),     QRect(960, 540, 1, 1),
                              QRect(500, 700, 333, 17), QRect(1917, 1078, 3, 2), QRect(0, 1000, 1920, 80)};
    for (const QRgb color : {qRgb(255, 255, 255), qRgb(1, 2, 3)}) {
        for (const QRect& shape : shapes)
            qovtest::fillRootRect(display, shape, color);
        QVERIFY(rebuildUntilRoot(client, canvas));
    }
    QVERIFY2(canvas.errors().isEmpty(), qPrintable(canvas.errors().join('\n')));
    const QString shot = QDir::current().filePath(QStringLiteral("tst_work_process_canvas.png"));
    canvas.image().save(shot);
    qInfo().noquote() << "canvas:" << shot;
}

void TestWorkProcess::stillScreenSendsIdleRecords()
{
    const auto work = startWork();
    WorkChannelClient client;
    STEP(openScreen(client, *work, 8));

    QElapsedTimer timer;
    timer.start();
    QList<qint64> arrivals;
    for (int i = 0; i < 6; ++i) {
        qint32 kind = -1;
        QByteArray block;
        QVERIFY(client.readScreenRecord(kind, block));
        QCOMPARE(kind, 0);
        arrivals << timer.elapsed();
    }
    // Each idle record ends a 500 ms wait for a frame. A reader that falls behind (a loaded machine) reads records
    // that waited in the socket in quick succession, so the gaps between arrivals say little; but the sixth cannot
    // arrive before it was written, at least five waits after the timer started.
    const qint64 mean = arrivals.last() / (arrivals.size() - 1);
    QStringList shown;
    for (const qint64 at : arrivals)
        shown << QString::number(at);
    QVERIFY2(mean >= 450 && mean < 1500,
             qPrintable(QStringLiteral("mean %1 ms; arrivals at %2 ms").arg(mean).arg(shown.join(", "))));
}

void TestWorkProcess::refusedScreenOpeningCreatesNothing_data()
{
    QTest::addColumn<QByteArray>("opening");
    const QByteArray config = WorkChannelClient::defaultConfigDocument();
    const QByteArray configBlock = word(config.size()) + config;
    QTest::newRow("parameters of length 0") << word(3) + word(21) + word(0);
    QTest::newRow("parameters of negative length") << word(3) + word(21) + word(-8);
    QTest::newRow("parameters past 1 MiB") << word(3) + word(21) + word(1048577);
    QTest::newRow("version of length 0") << word(3) + word(21) + configBlock + word(0);
}

void TestWorkProcess::refusedScreenOpeningCreatesNothing()
{
    QFETCH(QByteArray, opening);
    const auto work = startWork();
    WorkChannelClient screen;
    QVERIFY(screen.connectTo(work->ipcId()));
    QVERIFY(screen.writeRaw(opening));
    QVERIFY(screen.waitForClosed(Bound));
    QCOMPARE(screen.unread(), 0);

    // No session: an input stream for the nonce is closed after its lookups, with nothing read from it.
    WorkChannelClient input;
    QVERIFY(input.connectTo(work->ipcId()));
    QVERIFY(input.openInputStream(21));
    QVERIFY(input.writeWord(KeepAliveKind));
    QVERIFY(input.waitForClosed(Bound));
    QCOMPARE(input.unread(), 0);
}

void TestWorkProcess::inputStreamWaitsForItsScreenStream_data()
{
    QTest::addColumn<int>("screenDelay"); // -1: the screen stream comes first; -2: it never comes
    QTest::addColumn<bool>("served");
    QTest::newRow("screen stream first") << -1 << true;
    QTest::newRow("screen stream 1.1 s later") << 1100 << true;
    QTest::newRow("screen stream 1.6 s later") << 1600 << true;
    QTest::newRow("no screen stream") << -2 << false;
}

void TestWorkProcess::inputStreamWaitsForItsScreenStream()
{
    QFETCH(int, screenDelay);
    QFETCH(bool, served);
    const auto work = startWork();
    WorkChannelClient screen;
    if (screenDelay == -1)
        STEP(openScreen(screen, *work, 31));
    WorkChannelClient input;
    QVERIFY(input.connectTo(work->ipcId()));
    QVERIFY(input.openInputStream(31));
    QElapsedTimer timer;
    timer.start();
    QElapsedTimer sinceScreen;
    if (screenDelay >= 0) {
        QTest::qWait(screenDelay); // the host's screen thread comes late
        QVERIFY(screen.connectTo(work->ipcId()));
        QVERIFY(screen.openScreenStream(31));
        sinceScreen.start();
    }
    if (served) {
        QVERIFY(input.keepAlive());
        if (sinceScreen.isValid())
            QVERIFY2(sinceScreen.elapsed() < ServedAfterScreenMs, qPrintable(QString::number(sinceScreen.elapsed())));
        return;
    }
    // A wait of about three seconds, then the stream is closed with nothing read from it.
    QVERIFY(input.writeWord(KeepAliveKind));
    QVERIFY(input.waitForClosed(Bound));
    QVERIFY2(timer.elapsed() >= 2400, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(input.unread(), 0);
}

void TestWorkProcess::inputStreamRecords_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QList<qint32>>("answers");
    QTest::addColumn<bool>("closes");
    const auto record = [](qint32 aKind, const QByteArray& aBlock) { return word(aKind) + word(aBlock.size()) + aBlock; };
    const QByteArray records = inputBlock({moveTo(100, 100), moveTo(200, 200)});
    const QByteArray document = messageDocument(42);
    QTest::newRow("input records") << record(1, records) << QList<qint32>{40} << false;
    QTest::newRow("a short last input record") << record(1, records.left(25)) << QList<qint32>{25} << false;
    QTest::newRow("viewer data") << record(2, document) << QList<qint32>{document.size()} << false;
    QTest::newRow("host message") << record(3, document) << QList<qint32>{document.size()} << false;
    QTest::newRow("data that is no document") << record(2, "x") << QList<qint32>{1} << false;
    QTest::newRow("keep-alive") << word(7) << QList<qint32>{7} << false;
    QTest::newRow("empty input records unanswered") << record(1, {}) << QList<qint32>{} << false;
    QTest::newRow("empty viewer data unanswered") << record(2, {}) << QList<qint32>{} << false;
    QTest::newRow("empty host message unanswered") << record(3, {}) << QList<qint32>{} << false;
    QTest::newRow("unknown kinds skipped") << word(9) + word(0) + word(4) + word(-1) << QList<qint32>{} << false;
    QTest::newRow("records after records") << record(1, records) + word(7) + record(3, document)
                                           << QList<qint32>{40, 7, document.size()} << false;
    QTest::newRow("negative length of input records") << word(1) + word(-1) << QList<qint32>{} << true;
    QTest::newRow("negative length of viewer data") << word(2) + word(-20) << QList<qint32>{} << true;
    QTest::newRow("length past the limit") << word(1) + word(104857601) << QList<qint32>{} << true;
}

void TestWorkProcess::inputStreamRecords()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QList<qint32>, answers);
    QFETCH(bool, closes);
    OpenChannel channel;
    STEP(openChannel(channel, 41));
    WorkChannelClient& input = channel.input;
    QVERIFY(input.writeRaw(bytes));
    for (const qint32 expected : answers) {
        qint32 answer = 0;
        QVERIFY(input.readWord(answer));
        QCOMPARE(answer, expected);
    }
    if (closes) {
        QVERIFY(input.waitForClosed(Bound));
        QCOMPARE(input.unread(), 0);
        return;
    }
    // The stream read exactly what was sent: the next keep-alive is the next thing answered.
    QVERIFY(input.keepAlive());
    QCOMPARE(input.unread(), 0);
}

void TestWorkProcess::inputRecordsReachTheDisplay()
{
    qovtest::InputListener listener(fServer->display());
    QVERIFY(listener.ok());
    OpenChannel channel;
    STEP(openChannel(channel, 51));
    STEP(hold(listener, channel.input, {moveTo(32767, 32767), keyA()}, {KeycodeA}));
    QCOMPARE(listener.pointer(), QPoint(960, 540));
    STEP(hold(listener, channel.input, {keyA(TMyInputEvent::KeyUp)}, {}));
    QCOMPARE(listener.events().size(), 2);
}

void TestWorkProcess::endOfScreenStreamEndsInputStream()
{
    qovtest::InputListener listener(fServer->display());
    QVERIFY(listener.ok());
    OpenChannel channel;
    STEP(openChannel(channel, 61));
    STEP(hold(listener, channel.input, {keyA(), qovtest::mouseRecord(TMyInputEvent::LeftDown)}, {KeycodeA}));
    QCOMPARE(listener.buttonsDown(), 1u << 1);

    // The host's screen thread goes away; the next frame finds no acknowledgement and the stream ends after the
    // read time-out, taking the session's input stream with it while that stream is open.
    channel.screen.close();
    qovtest::fillRootRect(fDisplay.get(), QRect(10, 10, 50, 50), qRgb(90, 80, 70));
    QVERIFY(channel.input.waitForClosed(Bound));
    QCOMPARE(channel.input.unread(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(listener.keysDown(), QList<unsigned>(), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(listener.buttonsDown(), 0u, Bound);

    // The process goes on serving the channel.
    WorkChannelClient again;
    STEP(openScreen(again, *channel.work, 61));
    WorkChannelClient againInput;
    STEP(openInput(againInput, *channel.work, 61));
    QVERIFY2(channel.work->program().isRunning(), qPrintable(channel.work->program().errorOutput()));
}

void TestWorkProcess::drainAnsweredOnceEverythingIsReplayed_data()
{
    QTest::addColumn<int>("strokes"); // keys pressed and released before the drain
    QTest::newRow("nothing queued") << 0;
    QTest::newRow("one key") << 1;
    QTest::newRow("a long block") << 3000;
}

// The host drains the input stream before its channel ends: the answer comes only once every record answered before
// it has reached the display, so ending the process then loses nothing.
void TestWorkProcess::drainAnsweredOnceEverythingIsReplayed()
{
    QFETCH(int, strokes);
    qovtest::InputListener listener(fServer->display());
    QVERIFY(listener.ok());
    OpenChannel channel;
    STEP(openChannel(channel, 64));
    listener.forget();
    QList<TMyInputEvent> records;
    for (int i = 0; i < strokes; ++i)
        records << keyA() << keyA(TMyInputEvent::KeyUp);
    if (strokes > 0) {
        qint32 answer = 0;
        QVERIFY(channel.input.sendInput(1, inputBlock(records), answer));
    }
    qint32 drained = 0;
    QVERIFY(channel.input.writeWord(DrainKind));
    QVERIFY(channel.input.readWord(drained, Bound));
    QCOMPARE(drained, DrainKind);
    // Everything is on the display by now: what the listener receives from here on was there already.
    QVERIFY(channel.input.keepAlive());
    QTRY_COMPARE_WITH_TIMEOUT(listener.events().size(), 2 * strokes, Bound);
    QCOMPARE(listener.keysDown(), QList<unsigned>());
    // The stream goes on after a drain.
    STEP(hold(listener, channel.input, {keyA()}, {KeycodeA}));
    STEP(hold(listener, channel.input, {keyA(TMyInputEvent::KeyUp)}, {}));
}

// The host closes an input stream (its connection failed, say) and opens another one: what the first one queued is
// still replayed, what it pressed stays down as the viewer holds it, and the next stream goes on with the session's
// same injection thread, which is left to let go of it.
void TestWorkProcess::closedInputStreamLeavesWhatItQueued()
{
    qovtest::InputListener listener(fServer->display());
    QVERIFY(listener.ok());
    OpenChannel channel;
    STEP(openChannel(channel, 66));
    STEP(hold(listener, channel.input, {keyA(), qovtest::mouseRecord(TMyInputEvent::RightDown)}, {KeycodeA}));
    QCOMPARE(listener.buttonsDown(), 1u << 3);
    // A block that takes a while to replay, answered (so queued) and followed at once by the stream's end.
    QList<TMyInputEvent> stroke;
    for (quint32 i = 0; i < 6000; ++i)
        stroke << moveTo(1000 + i * 8, 2000 + i * 4);
    stroke << moveTo(60000, 50000);
    qint32 answer = 0;
    QVERIFY(channel.input.sendInput(1, inputBlock(stroke), answer));
    channel.input.close();
    QTRY_COMPARE_WITH_TIMEOUT(listener.pointer(), QPoint(1758, 824), Bound);
    QCOMPARE(listener.keysDown(), QList<unsigned> {KeycodeA});
    QCOMPARE(listener.buttonsDown(), 1u << 3);
    // The screen stream and the process go on; the next stream lets go of what is held.
    QVERIFY2(channel.work->program().isRunning(), qPrintable(channel.work->program().errorOutput()));
    WorkChannelClient again;
    STEP(openInput(again, *channel.work, 66));
    STEP(hold(listener, again, {keyA(TMyInputEvent::KeyUp), qovtest::mouseRecord(TMyInputEvent::RightUp)}, {}));
    QTRY_COMPARE_WITH_TIMEOUT(listener.buttonsDown(), 0u, Bound);
}

void TestWorkProcess::secondInputStreamReplacesFirst()
{
    qovtest::InputListener listener(fServer->display());
    QVERIFY(listener.ok());
    OpenChannel channel;
    STEP(openChannel(channel, 71));
    STEP(hold(listener, channel.input, {keyA()}, {KeycodeA}));

    // The host reconnects its input stream: the new one is served only once the first one has left. The session's
    // injection thread stays, so the key that the first one pressed is still down.
    WorkChannelClient second;
    STEP(openInput(second, *channel.work, 71));
    QVERIFY(channel.input.waitForClosed(Bound));
    QCOMPARE(channel.input.unread(), 0);
    QCOMPARE(listener.keysDown(), QList<unsigned> {KeycodeA});

    qint32 answer = 0;
    QVERIFY(second.sendInput(1, inputBlock({moveTo(0, 65535), keyA(TMyInputEvent::KeyUp)}), answer));
    QTRY_COMPARE_WITH_TIMEOUT(listener.pointer(), QPoint(0, 1079), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(listener.keysDown(), QList<unsigned>(), Bound);
    QVERIFY2(channel.work->program().isRunning(), qPrintable(channel.work->program().errorOutput()));
}

void TestWorkProcess::secondScreenStreamReplacesFirst()
{
    OpenChannel channel;
    STEP(openChannel(channel, 81));

    // The host reconnects its screen stream: the new one gets a session of its own, with the whole screen.
    WorkChannelClient second;
    STEP(openScreen(second, *channel.work, 81));
    QVERIFY(channel.screen.waitForClosed(Bound));
    QVERIFY(channel.input.waitForClosed(Bound));
    WorkChannelClient secondInput;
    STEP(openInput(secondInput, *channel.work, 81));
    QVERIFY(secondInput.keepAlive());
    QVERIFY2(channel.work->program().isRunning(), qPrintable(channel.work->program().errorOutput()));
}

void TestWorkProcess::livesWhileAMarkerLivesAndEndsAfter()
{
    qovtest::IsolatedEnv env;
    auto marker = std::make_unique<TAppInstanceThread>(
        TAppInstanceThread::correctMutexName(TAppInstanceThread::Mutex_QOV_User_Config + env.user()),
        TAppInstanceThread::InstanceValue);
    QVERIFY(marker->createMarker());
    marker->start();
    WorkProcess work(env, fServer->display());
    QVERIFY(work.waitReady());
    // Past the time in which three dead checks would have ended it.
    QVERIFY(!work.program().waitForNormalExit(TInstanceWatch::DeadChecksToQuit * TInstanceWatch::CheckInterval + 3000));

    marker.reset();
    QVERIFY2(work.program().waitForNormalExit(WatchBound), qPrintable(work.program().errorOutput()));
    QCOMPARE(work.program().exitCode(), 0);
}

void TestWorkProcess::endsByItselfWithStreamsOpen()
{
    qovtest::InputListener listener(fServer->display());
    QVERIFY(listener.ok());
    qovtest::IsolatedEnv nobody; // no settings marker, and no host runs on this test's machine
    WorkProcess work(nobody, fServer->display());
    QVERIFY(work.waitReady());
    WorkChannelClient screen;
    STEP(openScreen(screen, work, 91));
    WorkChannelClient input;
    STEP(openInput(input, work, 91));
    STEP(hold(listener, input, {keyA()}, {KeycodeA}));

    // Its end stops both streams and the injection thread, which lets go of the key.
    QVERIFY2(work.program().waitForNormalExit(WatchBound), qPrintable(work.program().errorOutput()));
    QCOMPARE(work.program().exitCode(), 0);
    QCOMPARE(listener.keysDown(), QList<unsigned>());
    QVERIFY(input.waitForClosed(Bound));
    QVERIFY(screen.waitForClosed(Bound));
}

void TestWorkProcess::terminationGivesBackHeldInput()
{
    qovtest::InputListener listener(fServer->display());
    QVERIFY(listener.ok());
    QList<unsigned> spare;
    for (unsigned keycode = 8; keycode < 256; ++keycode) {
        if (listener.mapping(keycode).isEmpty())
            spare << keycode;
    }
    QVERIFY(!spare.isEmpty());
    const unsigned borrowed = spare.last(); // a character that no key carries goes onto the highest empty key code
    OpenChannel channel;
    STEP(openChannel(channel, 101));
    STEP(hold(listener, channel.input, {keyA(), qovtest::keyRecord(0x4E2D, TMyInputEvent::KeyUnicode)}, {KeycodeA, borrowed}));
    const QList<unsigned long> columns = listener.mapping(borrowed);
    QVERIFY(!columns.isEmpty());
    QCOMPARE(columns.count(0x1004E2Dul), columns.size());

    // The host ends a work process by terminating it: its keys come up and the key code carries nothing again.
    channel.work->program().terminate();
    QVERIFY2(channel.work->program().waitForNormalExit(Bound), qPrintable(channel.work->program().errorOutput()));
    QCOMPARE(channel.work->program().exitCode(), 0);
    QCOMPARE(listener.keysDown(), QList<unsigned>());
    QCOMPARE(listener.mapping(borrowed), QList<unsigned long>());
}

QOV_STARTUP_TEST_MAIN(TestWorkProcess)
#include "tst_work_process.moc"
