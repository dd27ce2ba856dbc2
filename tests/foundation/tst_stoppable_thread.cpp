// The stop request and the pause it ends: a stop or a wake ends a pause at once, from any thread, even one that
// came before the pause began; a pause with neither lasts its whole time.
#include <QtTest>

#include "stoppable_thread.h"

#include <QElapsedTimer>

#include <functional>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A loop that pauses for a long time until it is stopped, counting its rounds; a wake ends one round early.
class PausingLoop : public TStoppableThread
{
public:
    std::atomic<int> rounds {0};
    std::atomic<int> hooks {0};
    using TStoppableThread::wakePause;

protected:
    void run() override
    {
        while (pause(LongPauseMs))
            ++rounds;
    }
    void stopRequested() override { ++hooks; }

public:
    static constexpr int LongPauseMs = 600000;
};

// A thread that runs aBody: a stoppable one, or one of the framework's own.
std::unique_ptr<QThread> makeThread(bool aStoppable, std::function<void()> aBody)
{
    class TCaller : public TStoppableThread
    {
    public:
        explicit TCaller(std::function<void()> aBody)
            : fBody(std::move(aBody))
        {}

    protected:
        void run() override { fBody(); }

    private:
        std::function<void()> fBody;
    };
    if (aStoppable)
        return std::make_unique<TCaller>(std::move(aBody));
    return std::unique_ptr<QThread>(QThread::create(std::move(aBody)));
}

} // namespace

class TestStoppableThread : public QObject
{
    Q_OBJECT
private slots:
    void pauseLastsItsTimeWithoutStopOrWake();
    void stopOrWakeEndsAPause_data();
    void stopOrWakeEndsAPause();
    void threadStopEndsItsPauseAndRunsTheHook();
    void stopBeforeStartEndsTheFirstPause();
    void wakeEndsOneRoundOnly();
    void pauseOfTheCallingThread_data();
    void pauseOfTheCallingThread();
    void waitForADescriptor_data();
    void waitForADescriptor();
};

void TestStoppableThread::pauseLastsItsTimeWithoutStopOrWake()
{
    TStopSignal signal;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(signal.pause(120));
    QVERIFY(timer.elapsed() >= 119);
    QVERIFY(signal.pause(0));
    QVERIFY(signal.pause(-5));
}

void TestStoppableThread::stopOrWakeEndsAPause_data()
{
    QTest::addColumn<bool>("stop");
    QTest::addColumn<bool>("beforePause");
    QTest::addColumn<bool>("goesOn");
    QTest::newRow("stop during the pause") << true << false << false;
    QTest::newRow("stop before the pause") << true << true << false;
    QTest::newRow("wake during the pause") << false << false << true;
    QTest::newRow("wake before the pause") << false << true << true;
}

void TestStoppableThread::stopOrWakeEndsAPause()
{
    QFETCH(bool, stop);
    QFETCH(bool, beforePause);
    QFETCH(bool, goesOn);
    TStopSignal signal;
    const auto act = [&] { stop ? signal.request() : signal.wake(); };
    if (beforePause)
        act();
    std::atomic<int> result {-1};
    std::unique_ptr<QThread> pauser(QThread::create([&] { result = signal.pause(600000) ? 1 : 0; }));
    pauser->start();
    if (!beforePause) {
        QTest::qWait(50);
        act();
    }
    QVERIFY(pauser->wait(10000));
    QCOMPARE(result.load(), goesOn ? 1 : 0);
    QCOMPARE(signal.isRequested(), stop);
    // A stop stays: every later pause ends at once.
    if (stop)
        QVERIFY(!signal.pause(600000));
}

void TestStoppableThread::threadStopEndsItsPauseAndRunsTheHook()
{
    PausingLoop loop;
    loop.start();
    QTest::qWait(50);
    QVERIFY(!loop.isStopRequested());
    loop.requestStop();
    QVERIFY(loop.wait(10000));
    QVERIFY(loop.isStopRequested());
    QCOMPARE(loop.hooks.load(), 1);
    QCOMPARE(loop.rounds.load(), 0);
}

void TestStoppableThread::stopBeforeStartEndsTheFirstPause()
{
    PausingLoop loop;
    loop.requestStop();
    loop.start();
    QVERIFY(loop.wait(10000));
    QCOMPARE(loop.rounds.load(), 0);
}

void TestStoppableThread::wakeEndsOneRoundOnly()
{
    PausingLoop loop;
    loop.start();
    loop.wakePause();
    QTRY_COMPARE_WITH_TIMEOUT(loop.rounds.load(), 1, 10000);
    // The next round pauses again: without another wake it stays there.
    QTest::qWait(100);
    QCOMPARE(loop.rounds.load(), 1);
    loop.requestStop();
    QVERIFY(loop.wait(10000));
}

void TestStoppableThread::pauseOfTheCallingThread_data()
{
    QTest::addColumn<bool>("stoppable");
    QTest::newRow("stoppable thread") << true;
    QTest::newRow("plain thread") << false;
}

// Code that runs on threads of every kind pauses through the calling thread: a stoppable one is stopped out of the
// pause at once, any other sleeps its time and then learns of its interruption.
void TestStoppableThread::pauseOfTheCallingThread()
{
    QFETCH(bool, stoppable);
    std::atomic<int> result {-1};
    const auto pauseFor = [&](int aMs) {
        return makeThread(stoppable, [&result, aMs] { result = TStoppableThread::pauseCurrentThread(aMs) ? 1 : 0; });
    };
    const std::unique_ptr<QThread> stopped = pauseFor(stoppable ? 600000 : 150);
    QElapsedTimer timer;
    timer.start();
    stopped->start();
    QTest::qWait(50);
    if (stoppable)
        static_cast<TStoppableThread*>(stopped.get())->requestStop();
    else
        stopped->requestInterruption();
    QVERIFY(stopped->wait(10000));
    QCOMPARE(result.load(), 0);
    if (!stoppable)
        QVERIFY(timer.elapsed() >= 149);

    // Without a stop the pause is a pause, on either kind.
    result = -1;
    const std::unique_ptr<QThread> quiet = pauseFor(100);
    timer.restart();
    quiet->start();
    QVERIFY(quiet->wait(10000));
    QCOMPARE(result.load(), 1);
    QVERIFY(timer.elapsed() >= 99);
}

enum class TEvent { Readable, Stop, Wake, WakeTakenByAPause, Nothing };
Q_DECLARE_METATYPE(TEvent)

void TestStoppableThread::waitForADescriptor_data()
{
    QTest::addColumn<TEvent>("event");
    QTest::addColumn<bool>("beforeWait");
    QTest::addColumn<bool>("readable");
    QTest::newRow("descriptor readable during the wait") << TEvent::Readable << false << true;
    QTest::newRow("descriptor readable before the wait") << TEvent::Readable << true << true;
    QTest::newRow("stop during the wait") << TEvent::Stop << false << false;
    QTest::newRow("stop before the wait") << TEvent::Stop << true << false;
    QTest::newRow("wake during the wait") << TEvent::Wake << false << false;
    QTest::newRow("wake before the wait") << TEvent::Wake << true << false;
    // A wake that a pause has taken is gone: it must not end a later wait.
    QTest::newRow("wake already taken by a pause") << TEvent::WakeTakenByAPause << true << false;
    QTest::newRow("nothing: the time is up") << TEvent::Nothing << false << false;
}

// A wait for a descriptor (a child's end, a pipe) that the thread's stop and wake end as they end a pause: whichever
// comes first ends it, and a wait with none of them lasts its time.
void TestStoppableThread::waitForADescriptor()
{
    QFETCH(TEvent, event);
    QFETCH(bool, beforeWait);
    QFETCH(bool, readable);
    constexpr int QuietWaitMs = 150;
    int ends[2] = {-1, -1};
    QCOMPARE(::pipe2(ends, O_CLOEXEC), 0);
    const auto closeEnds = qScopeGuard([&ends] {
        ::close(ends[0]);
        ::close(ends[1]);
    });
    TStopSignal signal;
    const auto act = [&] {
        switch (event) {
        case TEvent::Readable:
            QCOMPARE(::write(ends[1], "x", 1), ssize_t(1));
            break;
        case TEvent::Stop:
            signal.request();
            break;
        case TEvent::Wake:
            signal.wake();
            break;
        case TEvent::WakeTakenByAPause:
            // A wait on a descriptor first, so the wake also reaches the descriptor that such waits use.
            QVERIFY(!signal.waitReadable(ends[0], QDeadlineTimer(0)));
            signal.wake();
            QVERIFY(signal.pause(600000));
            break;
        case TEvent::Nothing:
            break;
        }
    };
    if (beforeWait)
        act();
    const bool lastsItsTime = event == TEvent::Nothing || event == TEvent::WakeTakenByAPause;
    std::atomic<int> result {-1};
    QElapsedTimer timer;
    timer.start();
    std::unique_ptr<QThread> waiter(QThread::create(
        [&] { result = signal.waitReadable(ends[0], QDeadlineTimer(lastsItsTime ? QuietWaitMs : 600000)) ? 1 : 0; }));
    waiter->start();
    if (!beforeWait) {
        QTest::qWait(50);
        act();
    }
    QVERIFY(waiter->wait(10000));
    QCOMPARE(result.load(), readable ? 1 : 0);
    QCOMPARE(signal.isRequested(), event == TEvent::Stop);
    if (lastsItsTime)
        QVERIFY(timer.elapsed() >= QuietWaitMs - 1);
    // A stop stays: every later wait ends at once; a wake ended one wait only.
    if (event == TEvent::Stop)
        QVERIFY(!signal.waitReadable(ends[0], QDeadlineTimer(600000)));
    if (event == TEvent::Wake) {
        timer.restart();
        QVERIFY(!signal.waitReadable(ends[0], QDeadlineTimer(QuietWaitMs)));
        QVERIFY(timer.elapsed() >= QuietWaitMs - 1);
    }
}

QTEST_GUILESS_MAIN(TestStoppableThread)
#include "tst_stoppable_thread.moc"
