// The password-attempt throttle: per-network delays, turns, clearing and cancellation with short real delays;
// the shared budget, its line and trusted networks on a clock the test moves.
#include <QtTest>

#include <QElapsedTimer>

#include <atomic>
#include <memory>
#include <thread>

#include "logon_throttle.h"
#include "stoppable_thread.h"

namespace {

TLogonThrottle::Settings fastSettings()
{
    TLogonThrottle::Settings settings;
    settings.freeFailures = 3;
    settings.firstDelayMs = 100;
    settings.maxDelayMs = 400;
    settings.quietMs = 1500;
    settings.concurrentHashes = 2;
    // The shared budget stays out of the way here; the driven-clock tests below weigh it.
    settings.budgetBurst = 1000;
    return settings;
}

// The budget as the program has it, on a clock that moves only when the test says so.
TLogonThrottle::Settings drivenSettings(std::atomic<qint64>& aClock)
{
    TLogonThrottle::Settings settings;
    settings.budgetIntervalMs = 3000;
    settings.budgetBurst = 5;
    settings.concurrentHashes = 1000;
    // Long lines here; the line's own cap is weighed by itself.
    settings.maxWaiting = 1000;
    settings.clock = [&aClock] { return aClock.load(); };
    return settings;
}

// One attempt from aAddress with the given outcome; returns how long it waited before it could hash.
qint64 attempt(TLogonThrottle& aThrottle, const QString& aAddress, bool aSuccess)
{
    QElapsedTimer timer;
    timer.start();
    TStopSignal never;
    TLogonThrottle::Attempt attempt(aThrottle, aAddress, never);
    const qint64 waited = timer.elapsed();
    if (aSuccess)
        attempt.succeeded();
    return attempt.acquired() ? waited : -1;
}

// An attempt that is weighed only when nothing makes it wait; true when it got to hash (and then counts as wrong).
bool wrongWithoutWaiting(TLogonThrottle& aThrottle, const QString& aAddress)
{
    TStopSignal stopped;
    stopped.request();
    TLogonThrottle::Attempt attempt(aThrottle, aAddress, stopped);
    return attempt.acquired();
}

void rightPassword(TLogonThrottle& aThrottle, const QString& aAddress)
{
    TStopSignal never;
    TLogonThrottle::Attempt attempt(aThrottle, aAddress, never);
    QVERIFY(attempt.acquired());
    attempt.succeeded();
}

// aCount networks of aPerNetwork addresses each: IPv4 /24s or IPv6 /64s.
QStringList ipv4Networks(int aCount, int aPerNetwork = 1)
{
    QStringList addresses;
    for (int network = 0; network < aCount; ++network) {
        for (int host = 1; host <= aPerNetwork; ++host)
            addresses << QStringLiteral("10.%1.%2.%3").arg(network / 256).arg(network % 256).arg(host);
    }
    return addresses;
}

QStringList ipv6Networks(int aCount, int aPerNetwork = 1)
{
    QStringList addresses;
    for (int network = 0; network < aCount; ++network) {
        for (int host = 1; host <= aPerNetwork; ++host)
            addresses << QStringLiteral("2001:db8:%1::%2").arg(network, 0, 16).arg(host, 0, 16);
    }
    return addresses;
}

// Guessers on threads of their own, one per address, each sending wrong passwords until stopped; counts the
// attempts that got to hash.
class Guessers
{
public:
    Guessers(TLogonThrottle& aThrottle, const QStringList& aAddresses)
    {
        for (const QString& address : aAddresses) {
            // Each thread pauses on a stop of its own.
            fStops.push_back(std::make_unique<TStopSignal>());
            TStopSignal& stop = *fStops.back();
            fThreads.emplace_back([this, &aThrottle, address, &stop] {
                for (;;) {
                    TLogonThrottle::Attempt attempt(aThrottle, address, stop);
                    if (!attempt.acquired())
                        return;
                    ++fTried;
                }
            });
        }
    }
    ~Guessers()
    {
        for (auto& stop : fStops)
            stop->request();
        for (auto& thread : fThreads)
            thread.join();
    }
    int tried() const { return fTried.load(); }

private:
    std::vector<std::unique_ptr<TStopSignal>> fStops;
    std::atomic<int> fTried { 0 };
    std::vector<std::thread> fThreads;
};

// Requests aStop from another thread after aMs, and is awaited when it goes.
class LaterStop
{
public:
    LaterStop(TStopSignal& aStop, int aMs)
        : fThread([&aStop, aMs] {
            QThread::msleep(static_cast<unsigned long>(aMs));
            aStop.request();
        })
    {
    }
    ~LaterStop() { fThread.join(); }

private:
    std::thread fThread;
};

} // namespace

class TestLogonThrottle : public QObject
{
    Q_OBJECT
private slots:
    void delayGrowsAndIsCapped();
    void successAndQuietClearTheAddress_data();
    void successAndQuietClearTheAddress();
    void oneAttemptPerAddressAtATime();
    void cancelledAttemptCountsNothing();
    void hashSlotsAreShared();
    void addressesOfOneNetworkShareItsState_data();
    void addressesOfOneNetworkShareItsState();
    void budgetBoundsEveryNumberOfNetworks_data();
    void budgetBoundsEveryNumberOfNetworks();
    void rightPasswordGivesItsShareBack();
    void trustedNetworkPassesTheLineNewcomerWaitsItsTurn();
    void trustLapses();
    void fullLineRefusesAtOnce();
};

void TestLogonThrottle::delayGrowsAndIsCapped()
{
    TLogonThrottle throttle(fastSettings());
    const QString address = QStringLiteral("10.0.0.1");
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(throttle.delayFor(address), 0);
        QVERIFY(attempt(throttle, address, false) < 100);
    }
    const QList<qint64> expected { 100, 200, 400, 400 };
    for (qint64 delay : expected) {
        QCOMPARE(throttle.delayFor(address), delay);
        const qint64 waited = attempt(throttle, address, false);
        QVERIFY2(waited >= delay && waited < delay + 300, qPrintable(QString::number(waited)));
    }
    // Another network is not held up.
    QCOMPARE(throttle.delayFor(QStringLiteral("10.0.9.2")), 0);
    QVERIFY(attempt(throttle, QStringLiteral("10.0.9.2"), true) < 100);
}

void TestLogonThrottle::successAndQuietClearTheAddress_data()
{
    QTest::addColumn<bool>("bySuccess");
    QTest::newRow("a success") << true;
    QTest::newRow("a quiet period") << false;
}

void TestLogonThrottle::successAndQuietClearTheAddress()
{
    QFETCH(bool, bySuccess);
    TLogonThrottle throttle(fastSettings());
    const QString address = QStringLiteral("10.0.0.3");
    for (int i = 0; i < 4; ++i)
        attempt(throttle, address, false);
    QCOMPARE(throttle.delayFor(address), 200);
    if (bySuccess)
        attempt(throttle, address, true);
    else
        QTRY_COMPARE_WITH_TIMEOUT(throttle.delayFor(address), 0, 5000);
    QCOMPARE(throttle.delayFor(address), 0);
    for (int i = 0; i < 3; ++i)
        QVERIFY(attempt(throttle, address, false) < 100); // the free tries are back
}

void TestLogonThrottle::oneAttemptPerAddressAtATime()
{
    TLogonThrottle throttle(fastSettings());
    const QString address = QStringLiteral("10.0.0.4");
    for (int i = 0; i < 3; ++i)
        attempt(throttle, address, false);
    // Four parallel connections from one address: their waits add up (100 + 200 + 400 + 400), as if in a row.
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> parallel;
    for (int i = 0; i < 4; ++i)
        parallel.emplace_back([&] { attempt(throttle, address, false); });
    for (auto& thread : parallel)
        thread.join();
    QVERIFY2(timer.elapsed() >= 1100, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(throttle.delayFor(address), 400);
}

void TestLogonThrottle::cancelledAttemptCountsNothing()
{
    // One free try, then a delay far longer than the test: the stop ends the wait, not the delay.
    TLogonThrottle::Settings settings = fastSettings();
    settings.freeFailures = 1;
    settings.firstDelayMs = 60000;
    settings.maxDelayMs = 60000;
    TLogonThrottle throttle(settings);
    const QString address = QStringLiteral("10.0.0.5");
    attempt(throttle, address, false);
    const qint64 before = throttle.delayFor(address);
    QCOMPARE(before, 60000);
    QElapsedTimer timer;
    timer.start();
    {
        TStopSignal stop;
        LaterStop later(stop, 50);
        TLogonThrottle::Attempt waiting(throttle, address, stop);
        QVERIFY(!waiting.acquired());
        QVERIFY(!waiting.refused());
    }
    QVERIFY(timer.elapsed() < before);
    QCOMPARE(throttle.delayFor(address), before);
}

void TestLogonThrottle::hashSlotsAreShared()
{
    TLogonThrottle throttle(fastSettings());
    TStopSignal never;
    TLogonThrottle::Attempt first(throttle, QStringLiteral("10.0.1.1"), never);
    TLogonThrottle::Attempt second(throttle, QStringLiteral("10.0.2.1"), never);
    QVERIFY(first.acquired() && second.acquired());
    // Both slots taken: a third network waits until it gives up.
    QElapsedTimer timer;
    timer.start();
    TStopSignal stop;
    LaterStop later(stop, 100);
    TLogonThrottle::Attempt third(throttle, QStringLiteral("10.0.3.1"), stop);
    QVERIFY(!third.acquired());
    QVERIFY(timer.elapsed() >= 100);
}

void TestLogonThrottle::addressesOfOneNetworkShareItsState_data()
{
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QString>("other");
    QTest::addColumn<bool>("shared");

    QTest::newRow("one IPv4 /24") << "192.0.2.1" << "192.0.2.254" << true;
    QTest::newRow("loopback addresses of one /24") << "127.0.0.1" << "127.0.0.200" << true;
    QTest::newRow("mapped form as the listener gives it") << "::ffff:192.0.2.1" << "192.0.2.77" << true;
    QTest::newRow("next IPv4 /24") << "192.0.2.1" << "192.0.3.1" << false;
    QTest::newRow("one IPv6 /64") << "2001:db8:5:6::1" << "2001:db8:5:6:ffff:ffff:ffff:ffff" << true;
    QTest::newRow("next IPv6 /64") << "2001:db8:5:6::1" << "2001:db8:5:7::1" << false;
    QTest::newRow("IPv4 and IPv6 loopback") << "127.0.0.1" << "::1" << false;
}

void TestLogonThrottle::addressesOfOneNetworkShareItsState()
{
    QFETCH(QString, failing);
    QFETCH(QString, other);
    QFETCH(bool, shared);
    std::atomic<qint64> clock { 0 };
    TLogonThrottle throttle(drivenSettings(clock));
    for (int i = 0; i < 3; ++i)
        QVERIFY(wrongWithoutWaiting(throttle, failing));
    QCOMPARE(throttle.delayFor(failing), 1000);
    QCOMPARE(throttle.delayFor(other), shared ? 1000 : 0);
    QCOMPARE(wrongWithoutWaiting(throttle, other), !shared);
}

void TestLogonThrottle::budgetBoundsEveryNumberOfNetworks_data()
{
    QTest::addColumn<QStringList>("addresses");
    QTest::newRow("40 IPv4 networks") << ipv4Networks(40);
    QTest::newRow("40 IPv6 networks") << ipv6Networks(40);
    QTest::newRow("120 addresses in 40 networks") << ipv4Networks(40, 3);
    QTest::newRow("IPv4 and IPv6 together") << ipv4Networks(20) + ipv6Networks(20);
}

void TestLogonThrottle::budgetBoundsEveryNumberOfNetworks()
{
    QFETCH(QStringList, addresses);
    std::atomic<qint64> clock { 0 };
    TLogonThrottle throttle(drivenSettings(clock));
    Guessers guessers(throttle, addresses);
    QTRY_COMPARE_WITH_TIMEOUT(guessers.tried(), 5, 10000);
    // Ten minutes, five shares' worth at a time: exactly five more each time, whatever the crowd.
    for (int step = 1; step <= 40; ++step) {
        clock += 15000;
        QTRY_COMPARE_WITH_TIMEOUT(guessers.tried(), 5 + 5 * step, 10000);
    }
    // Twenty a minute after the first five: the 9,000 four-digit passwords would take seven and a half hours.
    QTRY_VERIFY_WITH_TIMEOUT(throttle.lineLength() >= 30, 10000);
    QCOMPARE(guessers.tried(), 5 + 20 * 10);
}

void TestLogonThrottle::rightPasswordGivesItsShareBack()
{
    std::atomic<qint64> clock { 0 };
    TLogonThrottle throttle(drivenSettings(clock));
    for (int i = 0; i < 5; ++i)
        rightPassword(throttle, QStringLiteral("192.0.%1.1").arg(i));
    for (int i = 0; i < 5; ++i)
        QVERIFY(wrongWithoutWaiting(throttle, QStringLiteral("198.51.%1.1").arg(i)));
    // Five wrong passwords spent the budget; a sixth from a fresh network waits, and waiting took nothing.
    QVERIFY(!wrongWithoutWaiting(throttle, QStringLiteral("203.0.113.1")));
    QCOMPARE(throttle.lineLength(), 0);
    clock += 2999;
    QVERIFY(!wrongWithoutWaiting(throttle, QStringLiteral("203.0.113.1")));
    clock += 1;
    QVERIFY(wrongWithoutWaiting(throttle, QStringLiteral("203.0.113.1")));
    QVERIFY(!wrongWithoutWaiting(throttle, QStringLiteral("203.0.114.1")));
}

void TestLogonThrottle::trustedNetworkPassesTheLineNewcomerWaitsItsTurn()
{
    std::atomic<qint64> clock { 0 };
    TLogonThrottle throttle(drivenSettings(clock));
    rightPassword(throttle, QStringLiteral("198.51.100.7"));
    for (int i = 0; i < 5; ++i)
        QVERIFY(wrongWithoutWaiting(throttle, QStringLiteral("10.1.%1.1").arg(i)));
    Guessers guessers(throttle, ipv4Networks(20));
    QTRY_COMPARE_WITH_TIMEOUT(throttle.lineLength(), 20, 10000);
    QCOMPARE(guessers.tried(), 0);

    // Another address of the network that gave the right password lately goes at once; its right password
    // gives its share back, so the line does not wait longer for it.
    rightPassword(throttle, QStringLiteral("198.51.100.9"));
    QCOMPARE(guessers.tried(), 0);

    // A network new to the host takes its place at the end of the line: twenty shares go before it.
    std::atomic<bool> admitted { false };
    std::thread newcomer([&] {
        TStopSignal never;
        TLogonThrottle::Attempt attempt(throttle, QStringLiteral("203.0.113.5"), never);
        admitted = attempt.acquired();
        attempt.succeeded();
    });
    QTRY_COMPARE_WITH_TIMEOUT(throttle.lineLength(), 21, 10000);
    for (int step = 1; step <= 20; ++step) {
        clock += 3000;
        QTRY_COMPARE_WITH_TIMEOUT(guessers.tried(), step, 10000);
    }
    QVERIFY(!admitted.load());
    clock += 3000;
    newcomer.join();
    QVERIFY(admitted.load());
    // Its right password gave the share back, and the next guesser in line took it.
    QTRY_COMPARE_WITH_TIMEOUT(guessers.tried(), 21, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(throttle.lineLength(), 20, 10000);
    QCOMPARE(guessers.tried(), 21);
}

void TestLogonThrottle::trustLapses()
{
    std::atomic<qint64> clock { 0 };
    TLogonThrottle::Settings settings = drivenSettings(clock);
    settings.trustMs = 60000;
    TLogonThrottle throttle(settings);
    rightPassword(throttle, QStringLiteral("198.51.100.7"));
    for (int i = 0; i < 5; ++i)
        QVERIFY(wrongWithoutWaiting(throttle, QStringLiteral("10.0.%1.1").arg(i)));
    QVERIFY(!wrongWithoutWaiting(throttle, QStringLiteral("10.0.9.1")));
    QVERIFY(wrongWithoutWaiting(throttle, QStringLiteral("198.51.100.7")));

    clock += 60001;
    for (int i = 0; i < 5; ++i)
        QVERIFY(wrongWithoutWaiting(throttle, QStringLiteral("10.1.%1.1").arg(i)));
    QVERIFY(!wrongWithoutWaiting(throttle, QStringLiteral("198.51.100.7")));
}

void TestLogonThrottle::fullLineRefusesAtOnce()
{
    std::atomic<qint64> clock { 0 };
    TLogonThrottle::Settings settings = drivenSettings(clock);
    settings.maxWaiting = 3;
    TLogonThrottle throttle(settings);
    rightPassword(throttle, QStringLiteral("198.51.100.7"));
    for (int i = 0; i < 5; ++i)
        QVERIFY(wrongWithoutWaiting(throttle, QStringLiteral("10.1.%1.1").arg(i)));
    // Four guessing networks: three wait in line, and the fourth, turned away, gives up.
    Guessers guessers(throttle, ipv4Networks(4));
    QTRY_COMPARE_WITH_TIMEOUT(throttle.lineLength(), 3, 10000);

    // A network new to the host finds the line full: refused at once, with nothing counted against it.
    QElapsedTimer timer;
    timer.start();
    {
        TStopSignal never;
        TLogonThrottle::Attempt newcomer(throttle, QStringLiteral("203.0.113.5"), never);
        QVERIFY(newcomer.refused());
        QVERIFY(!newcomer.acquired());
    }
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(throttle.delayFor(QStringLiteral("203.0.113.5")), 0);
    QCOMPARE(throttle.lineLength(), 3);
    // A network that gave the right password lately does not wait in line, so a full line does not turn it away.
    rightPassword(throttle, QStringLiteral("198.51.100.8"));

    // A share paid for lets the first in line go, and the line is full again from the guessers.
    clock += 3000;
    QTRY_COMPARE_WITH_TIMEOUT(guessers.tried(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(throttle.lineLength(), 3, 10000);
    QCOMPARE(guessers.tried(), 1);
}

QTEST_GUILESS_MAIN(TestLogonThrottle)
#include "tst_logon_throttle.moc"
