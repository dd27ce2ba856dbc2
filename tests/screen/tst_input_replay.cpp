// Input records replayed by the injection thread on a live X server, as a desktop client sees them.
#include <QtTest>

#include <QTemporaryDir>

#include <climits>
#include <memory>

#include "screen_capture.h"
#include "screen_event_x11.h"
#include "work_channel_client.h"

#include <X11/Xlib.h>

using qovtest::SeenInput;

Q_DECLARE_METATYPE(TMyInputEvent)
Q_DECLARE_METATYPE(qovtest::SeenInput)

namespace {

constexpr int Bound = 10000;
// Key codes of the server's default map: the letter a and Shift_L.
constexpr unsigned KeycodeA = 38;
constexpr unsigned ShiftMask_ = 0x1;

// Stands in for the capture thread: runs until stopped and only collects wakes.
class IdleCapture : public TScreenCapture
{
public:
    // Uses up a wake that came.
    bool woken() { return awaitWake(0); }

protected:
    void run() override { exec(); }
};

using qovtest::inputBlock;

TMyInputEvent mouse(qint32 aFlags, quint32 aX = 0, quint32 aY = 0)
{
    return qovtest::mouseRecord(aFlags, aX, aY);
}

TMyInputEvent wheel(qint32 aDelta)
{
    return qovtest::wheelRecord(aDelta);
}

TMyInputEvent key(qint32 aCode, qint32 aFlags, qint32 aType = TMyInputEvent::Keyboard)
{
    return qovtest::keyRecord(aCode, aFlags, aType);
}

SeenInput button(unsigned aButton, bool aPress)
{
    SeenInput seen;
    seen.press = aPress;
    seen.detail = aButton;
    return seen;
}

// An injection thread over an idle capture and two queues, replaying on the display of the environment.
class Replayer
{
public:
    // Not started, records can be queued first that one pass then takes together.
    explicit Replayer(bool aStarted = true)
    {
        fCapture.start();
        fCapture.woken(); // the wake pending at the start: from here on a pending wake is one that came
        fEvent = std::make_unique<TScreenEventX11>(fVersion, fCapture, fResponseQueue, fHostQueue);
        if (aStarted)
            start();
    }
    void start() { fEvent->start(); }
    ~Replayer()
    {
        stop();
        fCapture.quit();
        fCapture.wait();
    }

    void send(const QList<TMyInputEvent>& aRecords) { fEvent->appendInput(inputBlock(aRecords)); }
    void sendBytes(const QByteArray& aBytes) { fEvent->appendInput(aBytes); }
    bool stop(int aTimeout = Bound)
    {
        fEvent->requestStop();
        return fEvent->wait(aTimeout);
    }
    bool woken() { return fCapture.woken(); }
    // The capture thread ends by itself, as one whose display went away does.
    void endCapture()
    {
        fCapture.quit();
        fCapture.wait();
    }
    TScreenEventX11& event() { return *fEvent; }
    TMsgManager<TMyMessage>& responseQueue() { return fResponseQueue; }
    TMsgManager<TMyMessage>& hostQueue() { return fHostQueue; }

private:
    IdleCapture fCapture;
    TVersion fVersion;
    TMsgManager<TMyMessage> fResponseQueue;
    TMsgManager<TMyMessage> fHostQueue;
    std::unique_ptr<TScreenEventX11> fEvent;
};

// True once the injection thread has emptied the queue's in list. A message still there goes back, queued as the
// work process queues one, so that only the thread takes them.
bool drained(Replayer& aReplayer, TMsgManager<TMyMessage>& aQueue)
{
    TMyMessage* left = aQueue.takeInMsg();
    if (!left)
        return true;
    aQueue.addInMsg(left);
    aReplayer.event().messageQueued();
    return false;
}

// Records replay in order: once a motion to a fresh spot shows, everything sent before it has been replayed.
// The fence itself neither clicks nor wakes the capture.
bool fence(Replayer& aReplayer, qovtest::InputListener& aListener)
{
    static quint32 step = 0;
    step = (step + 1) % 50;
    const quint32 x = 1000 + step * 300;
    aReplayer.send({mouse(TMyInputEvent::MouseMove, x, x)});
    const QPoint expected(qRound(x / 65535.0 * 1920), qRound(x / 65535.0 * 1080));
    return QTest::qWaitFor([&] { return aListener.pointer() == expected; }, Bound);
}

} // namespace

class TestInputReplay : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void recordReaderAndWriter();
    void pointerPositions_data();
    void pointerPositions();
    void buttonBits_data();
    void buttonBits();
    void wheelDeltas_data();
    void wheelDeltas();
    void keys_data();
    void keys();
    void skippedTypesAndShortRecords();
    void queuesAreEmptied();
    void eachWakeMakesOneRound_data();
    void eachWakeMakesOneRound();
    void heldKeysAndButtonsAreReleasedAtTheEnd();
    void withoutDisplayNothingIsReplayed();
    void stopComesBetweenWheelClicks();

private:
    QString fDisplay;
    // Each test's own client on the display: it sees only that test's events.
    std::unique_ptr<qovtest::InputListener> fListener;
};

void TestInputReplay::initTestCase()
{
    fDisplay = qEnvironmentVariable("DISPLAY");
    qovtest::InputListener probe(fDisplay);
    QVERIFY(probe.ok());
    QCOMPARE(DisplayWidth(probe.display(), 0), 1920);
    QCOMPARE(DisplayHeight(probe.display(), 0), 1080);
}

void TestInputReplay::init()
{
    fListener = std::make_unique<qovtest::InputListener>(fDisplay);
    QVERIFY(fListener->ok());
}

void TestInputReplay::cleanup()
{
    fListener.reset();
}

void TestInputReplay::recordReaderAndWriter()
{
    TMyInputEvent record;
    record.type = 0x01020304;
    record.code = -2;
    record.x = 0xA0B0C0D0u;
    record.y = 65535;
    record.flags = INT_MIN;
    const QByteArray bytes = inputBlock({record});
    QCOMPARE(bytes.toHex(), QByteArray("04030201" "feffffff" "d0c0b0a0" "ffff0000" "00000080"));

    // A trailing piece is one record whose missing bytes are zero.
    const QByteArray piece = bytes + QByteArray::fromHex("0600000007");
    TInputRecordReader reader(piece);
    TMyInputEvent first;
    TMyInputEvent second;
    TMyInputEvent none;
    QVERIFY(reader.next(first));
    QVERIFY(reader.next(second));
    QVERIFY(!reader.next(none));
    QCOMPARE(first.type, record.type);
    QCOMPARE(first.code, record.code);
    QCOMPARE(first.x, record.x);
    QCOMPARE(first.y, record.y);
    QCOMPARE(first.flags, record.flags);
    QCOMPARE(second.type, 6);
    QCOMPARE(second.code, 7);
    QCOMPARE(second.x, 0u);
    QCOMPARE(second.y, 0u);
    QCOMPARE(second.flags, 0);

    TInputRecordReader empty(QByteArray{});
    QVERIFY(!empty.next(none));
}

void TestInputReplay::pointerPositions_data()
{
    QTest::addColumn<quint32>("x");
    QTest::addColumn<quint32>("y");
    QTest::addColumn<QPoint>("expected");
    // The server keeps the pointer on the root: the far edge (the root size itself) lands on its last pixel.
    QTest::newRow("top left") << 0u << 0u << QPoint(0, 0);
    QTest::newRow("middle") << 32767u << 32767u << QPoint(960, 540);
    QTest::newRow("far edges") << 65535u << 65535u << QPoint(1919, 1079);
    QTest::newRow("one step in") << 34u << 61u << QPoint(1, 1);
    QTest::newRow("just past the range") << 65536u << 65536u << QPoint(1919, 1079);
    QTest::newRow("far past the range") << 4294967295u << 2147483648u << QPoint(1919, 1079);
    QTest::newRow("a range that wraps to negative") << 2237000000u << 100u << QPoint(1919, 2);
}

void TestInputReplay::pointerPositions()
{
    QFETCH(quint32, x);
    QFETCH(quint32, y);
    QFETCH(QPoint, expected);
    qovtest::InputListener& listener = *fListener;
    Replayer replayer;
    // From a spot that no row expects.
    replayer.send({mouse(TMyInputEvent::MouseMove, 20000, 20000)});
    QTRY_COMPARE_WITH_TIMEOUT(listener.pointer(), QPoint(586, 330), Bound);

    // The motion flag with a button bit only moves the pointer.
    replayer.send({mouse(TMyInputEvent::MouseMove | TMyInputEvent::LeftDown, x, y)});
    QTRY_COMPARE_WITH_TIMEOUT(listener.pointer(), expected, Bound);
    QVERIFY(fence(replayer, listener));
    QCOMPARE(listener.events(), QList<SeenInput>());
    QCOMPARE(listener.buttonsDown(), 0u);
    QVERIFY(!replayer.woken());
}

void TestInputReplay::buttonBits_data()
{
    QTest::addColumn<QList<int>>("flags");
    QTest::addColumn<QList<SeenInput>>("expected");
    QTest::addColumn<bool>("wakes");
    using F = TMyInputEvent;
    QTest::newRow("left click") << QList<int>{F::LeftDown, F::LeftUp}
                                << QList<SeenInput>{button(1, true), button(1, false)} << true;
    QTest::newRow("middle click") << QList<int>{F::MiddleDown, F::MiddleUp}
                                  << QList<SeenInput>{button(2, true), button(2, false)} << true;
    QTest::newRow("right click") << QList<int>{F::RightDown, F::RightUp}
                                 << QList<SeenInput>{button(3, true), button(3, false)} << true;
    QTest::newRow("left up wins over left down") << QList<int>{F::LeftDown, F::LeftDown | F::LeftUp}
                                                 << QList<SeenInput>{button(1, true), button(1, false)} << true;
    QTest::newRow("middle down wins over left") << QList<int>{F::LeftUp | F::MiddleDown, F::MiddleUp | F::LeftDown}
                                                << QList<SeenInput>{button(2, true), button(2, false)} << true;
    QTest::newRow("middle up wins over middle down") << QList<int>{F::MiddleDown, F::MiddleDown | F::MiddleUp}
                                                     << QList<SeenInput>{button(2, true), button(2, false)} << true;
    QTest::newRow("right down wins over left and middle")
        << QList<int>{F::LeftDown | F::RightDown | F::MiddleUp, F::RightUp}
        << QList<SeenInput>{button(3, true), button(3, false)} << true;
    QTest::newRow("right up wins over middle down") << QList<int>{F::RightDown, F::RightUp | F::MiddleDown}
                                                    << QList<SeenInput>{button(3, true), button(3, false)} << true;
    QTest::newRow("every bit: right up") << QList<int>{F::RightDown, 0x7e}
                                         << QList<SeenInput>{button(3, true), button(3, false)} << true;
    QTest::newRow("no bit") << QList<int>{0} << QList<SeenInput>{} << false;
    QTest::newRow("only bits above the buttons") << QList<int>{0x80 | 0x100 | INT_MIN} << QList<SeenInput>{} << false;
}

void TestInputReplay::buttonBits()
{
    QFETCH(QList<int>, flags);
    QFETCH(QList<SeenInput>, expected);
    QFETCH(bool, wakes);
    qovtest::InputListener& listener = *fListener;
    Replayer replayer;
    QList<TMyInputEvent> records;
    for (const int flag : flags)
        records.append(mouse(flag, 65535, 65535)); // a button record does not move the pointer
    replayer.send(records);
    QVERIFY(fence(replayer, listener));

    QList<SeenInput> seen = listener.events();
    for (SeenInput& event : seen)
        event.state = 0; // the state carries the buttons already down; the order is what counts
    QCOMPARE(seen, expected);
    QCOMPARE(replayer.woken(), wakes);
    QCOMPARE(listener.buttonsDown(), 0u);
}

void TestInputReplay::wheelDeltas_data()
{
    QTest::addColumn<qint32>("delta");
    QTest::addColumn<unsigned>("expectedButton");
    QTest::addColumn<int>("clicks");
    QTest::newRow("+53: none") << 53 << 4u << 0;
    QTest::newRow("+54: one up") << 54 << 4u << 1;
    QTest::newRow("+120: two up") << 120 << 4u << 2;
    QTest::newRow("-120: two down") << -120 << 5u << 2;
    QTest::newRow("+121: two up, the low bit no motion") << 121 << 4u << 2;
    QTest::newRow("+240: four up") << 240 << 4u << 4;
    QTest::newRow("0: none") << 0 << 5u << 0;
    QTest::newRow("most negative: capped down") << INT_MIN << 5u << TScreenEventX11::MaxWheelClicks;
    QTest::newRow("most positive: capped up") << INT_MAX << 4u << TScreenEventX11::MaxWheelClicks;
}

void TestInputReplay::wheelDeltas()
{
    QFETCH(qint32, delta);
    QFETCH(unsigned, expectedButton);
    QFETCH(int, clicks);
    qovtest::InputListener& listener = *fListener;
    Replayer replayer;
    replayer.send({wheel(delta)});
    QVERIFY(fence(replayer, listener));

    QList<SeenInput> expected;
    for (int click = 0; click < clicks; ++click)
        expected << button(expectedButton, true) << button(expectedButton, false);
    QList<SeenInput> seen = listener.events();
    for (SeenInput& event : seen)
        event.state = 0;
    QCOMPARE(seen.size(), expected.size());
    QCOMPARE(seen, expected);
    // A wheel record wakes the capture even when it gives no click.
    QVERIFY(replayer.woken());
}

void TestInputReplay::keys_data()
{
    QTest::addColumn<QList<TMyInputEvent>>("records");
    QTest::addColumn<QList<SeenInput>>("expected");
    using F = TMyInputEvent;
    const auto seenKey = [](bool aPress, unsigned aKeycode, unsigned aState, unsigned long aKeysym) {
        return SeenInput{true, aPress, aKeycode, aState, aKeysym};
    };
    QTest::newRow("virtual key a") << QList<F>{key(0x41, 0), key(0x41, F::KeyUp)}
                                   << QList<SeenInput>{seenKey(true, KeycodeA, 0, 'a'), seenKey(false, KeycodeA, 0, 'a')};
    QTest::newRow("type 13 alike") << QList<F>{key(0x41, 0, F::KeyboardAlt), key(0x41, F::KeyUp, F::KeyboardAlt)}
                                   << QList<SeenInput>{seenKey(true, KeycodeA, 0, 'a'), seenKey(false, KeycodeA, 0, 'a')};
    QTest::newRow("flags beyond up and text ignored") << QList<F>{key(0x41, 0x100), key(0x41, F::KeyUp | 0x100)}
                                                      << QList<SeenInput>{seenKey(true, KeycodeA, 0, 'a'),
                                                                          seenKey(false, KeycodeA, 0, 'a')};
    QTest::newRow("text A typed with Shift") << QList<F>{key(0x41, F::KeyUnicode), key(0x41, F::KeyUnicode | F::KeyUp)}
                                             << QList<SeenInput>{seenKey(true, KeycodeA, ShiftMask_, 'A'),
                                                                 seenKey(false, KeycodeA, ShiftMask_, 'A')};
    QTest::newRow("virtual keys outside the table")
        << QList<F>{key(0x07, 0), key(0x2C, 0), key(0xF5, 0), key(0x100, 0), key(0x141, 0), key(-1, 0), key(INT_MIN, 0)}
        << QList<SeenInput>{};
    QTest::newRow("code points outside Unicode")
        << QList<F>{key(0x110000, F::KeyUnicode), key(-1, F::KeyUnicode), key(0, F::KeyUnicode)} << QList<SeenInput>{};
}

void TestInputReplay::keys()
{
    QFETCH(QList<TMyInputEvent>, records);
    QFETCH(QList<SeenInput>, expected);
    qovtest::InputListener& listener = *fListener;
    Replayer replayer;
    replayer.send(records);
    QVERIFY(fence(replayer, listener));
    QCOMPARE(listener.events(), expected);
    QVERIFY(!replayer.woken());
    QCOMPARE(listener.keysDown(), QList<unsigned>());
}

void TestInputReplay::skippedTypesAndShortRecords()
{
    qovtest::InputListener& listener = *fListener;
    QList<TMyInputEvent> records;
    for (const qint32 type : {0, 3, 4, 5, 7, 14, -1}) {
        TMyInputEvent skipped = key(0x41, 0);
        skipped.type = type;
        records << skipped;
    }
    records << key(0x41, 0);
    // The last 5 bytes are a wheel record of delta 0: replayed, it wakes the capture without a click. The next
    // block, taken in the same pass, keeps its own record boundaries.
    Replayer replayer(false);
    replayer.sendBytes(inputBlock(records) + QByteArray::fromHex("0600000041"));
    replayer.send({key(0x41, TMyInputEvent::KeyUp)});
    replayer.start();
    QVERIFY(fence(replayer, listener));
    QCOMPARE(listener.events(), (QList<SeenInput>{SeenInput{true, true, KeycodeA, 0, 'a'},
                                                  SeenInput{true, false, KeycodeA, 0, 'a'}}));
    QVERIFY(replayer.woken());
}

void TestInputReplay::queuesAreEmptied()
{
    qovtest::InputListener& listener = *fListener;
    Replayer replayer;
    for (int i = 0; i < 3; ++i) {
        replayer.responseQueue().addInMsg(new TMyMessage);
        replayer.hostQueue().addInMsg(new TMyMessage);
    }
    // The pass that replays the fence has emptied both queues before it.
    QVERIFY(fence(replayer, listener));
    QTRY_VERIFY_WITH_TIMEOUT(drained(replayer, replayer.responseQueue()) && drained(replayer, replayer.hostQueue()),
                             Bound);
    QVERIFY(replayer.event().isRunning());
    QCOMPARE(listener.events(), QList<SeenInput>());
}

void TestInputReplay::eachWakeMakesOneRound_data()
{
    QTest::addColumn<int>("waker");
    QTest::addColumn<bool>("ends");
    QTest::newRow("a block of records") << 0 << false;
    QTest::newRow("a message for the response queue") << 1 << false;
    QTest::newRow("a message for the host queue") << 2 << false;
    QTest::newRow("the capture's end") << 3 << true;
    QTest::newRow("a stop") << 4 << true;
}

// The thread sleeps between rounds until something comes for it: what comes is handled at once (or ends the
// thread), in one round, and nothing else makes one.
void TestInputReplay::eachWakeMakesOneRound()
{
    QFETCH(int, waker);
    QFETCH(bool, ends);
    qovtest::InputListener& listener = *fListener;
    Replayer replayer;
    TScreenEventX11& event = replayer.event();
    // The first round takes what was queued before the start: nothing.
    QTRY_COMPARE_WITH_TIMEOUT(event.roundCount(), quint64(1), Bound);
    switch (waker) {
    case 0:
        QVERIFY(fence(replayer, listener));
        break;
    case 1:
    case 2: {
        TMsgManager<TMyMessage>& queue = waker == 1 ? replayer.responseQueue() : replayer.hostQueue();
        queue.addInMsg(new TMyMessage);
        event.messageQueued();
        QTRY_COMPARE_WITH_TIMEOUT(event.roundCount(), quint64(2), Bound);
        QVERIFY(drained(replayer, queue));
        break;
    }
    case 3:
        replayer.endCapture();
        break;
    default:
        event.requestStop();
        break;
    }
    if (ends) {
        QVERIFY(event.wait(Bound));
        QCOMPARE(event.roundCount(), quint64(1));
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(event.roundCount(), quint64(2), Bound);
    QVERIFY(event.isRunning());
}

void TestInputReplay::heldKeysAndButtonsAreReleasedAtTheEnd()
{
    qovtest::InputListener& listener = *fListener;
    const QList<unsigned> spareBefore = [&] {
        QList<unsigned> spare;
        for (unsigned keycode = 8; keycode < 256; ++keycode)
            if (listener.mapping(keycode).isEmpty())
                spare << keycode;
        return spare;
    }();
    auto replayer = std::make_unique<Replayer>();
    replayer->send({key(0x41, 0), key(0x10, 0), key(0x4E2D, TMyInputEvent::KeyUnicode),
                    mouse(TMyInputEvent::LeftDown), mouse(TMyInputEvent::RightDown)});
    QVERIFY(fence(*replayer, listener));
    const QList<unsigned> held = listener.keysDown();
    QCOMPARE(held.size(), 3);
    QVERIFY(held.contains(KeycodeA));
    QCOMPARE(listener.buttonsDown(), (1u << 1) | (1u << 3));
    listener.forget();

    QVERIFY(replayer->stop());
    QCOMPARE(listener.keysDown(), QList<unsigned>());
    QCOMPARE(listener.buttonsDown(), 0u);
    int keyReleases = 0;
    int buttonReleases = 0;
    for (const SeenInput& seen : listener.events()) {
        QVERIFY(!seen.press);
        (seen.key ? keyReleases : buttonReleases) += 1;
    }
    QCOMPARE(keyReleases, 3);
    QCOMPARE(buttonReleases, 2);
    // The borrowed key code carries nothing again.
    replayer.reset();
    for (const unsigned keycode : spareBefore)
        QVERIFY2(listener.mapping(keycode).isEmpty(), qPrintable(QString::number(keycode)));
}

void TestInputReplay::withoutDisplayNothingIsReplayed()
{
    qovtest::InputListener& listener = *fListener;
    const QPoint before = listener.pointer();
    QTemporaryDir nowhere;
    const QByteArray saved = qgetenv("DISPLAY");
    // A socket path where no server can be: the thread's display connection fails at once.
    qputenv("DISPLAY", (nowhere.path() + QStringLiteral("/none:0")).toLocal8Bit());
    Replayer replayer;
    replayer.responseQueue().addInMsg(new TMyMessage);
    replayer.event().messageQueued();
    QTRY_VERIFY_WITH_TIMEOUT(drained(replayer, replayer.responseQueue()), Bound);
    qputenv("DISPLAY", saved);

    // Every kind of record is taken and dropped without a request to any display (one would crash).
    replayer.send({mouse(TMyInputEvent::MouseMove, 100, 100), mouse(TMyInputEvent::LeftDown), wheel(120),
                   key(0x41, 0), key(0x4E2D, TMyInputEvent::KeyUnicode)});
    replayer.hostQueue().addInMsg(new TMyMessage);
    replayer.event().messageQueued();
    QTRY_VERIFY_WITH_TIMEOUT(drained(replayer, replayer.hostQueue()), Bound);
    QVERIFY(replayer.event().isRunning());
    QVERIFY(replayer.stop());
    QCOMPARE(listener.pointer(), before);
    QCOMPARE(listener.events(), QList<SeenInput>());
    QCOMPARE(listener.buttonsDown(), 0u);
    QVERIFY(!replayer.woken());
}

void TestInputReplay::stopComesBetweenWheelClicks()
{
    Replayer replayer;
    // A million clicks take far longer than the bound below; each is a point at which the thread may stop.
    QList<TMyInputEvent> records;
    for (int i = 0; i < 10000; ++i)
        records << wheel(INT_MAX);
    replayer.send(records);
    QVERIFY(QTest::qWaitFor([&] { return replayer.woken(); }, Bound));
    QElapsedTimer stopping;
    stopping.start();
    QVERIFY(replayer.stop(Bound));
    QVERIFY2(stopping.elapsed() < 5000, qPrintable(QString::number(stopping.elapsed())));
}

QTEST_MAIN(TestInputReplay)
#include "tst_input_replay.moc"
