// The stop request and the pause it ends: a stop or a wake ends a pause at once, from any thread, even one that
// came before the pause began; a pause with neither lasts its whole time.
#include <QtTest>

#include "stoppable_thread.h"

#include <QElapsedTimer>

#include <functional>
#include <memory>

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

QTEST_GUILESS_MAIN(TestStoppableThread)
#include "tst_stoppable_thread.moc"
