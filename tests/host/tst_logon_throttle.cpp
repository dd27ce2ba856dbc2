// The password-attempt throttle with short delays: growth, cap, per-address turns, clearing, cancellation.
#include <QtTest>

#include <QElapsedTimer>

#include <atomic>
#include <thread>

#include "logon_throttle.h"

namespace {

TLogonThrottle::Settings fastSettings()
{
    TLogonThrottle::Settings settings;
    settings.freeFailures = 3;
    settings.firstDelayMs = 100;
    settings.maxDelayMs = 400;
    settings.quietMs = 1500;
    settings.concurrentHashes = 2;
    return settings;
}

const auto never = [] { return false; };

// One attempt from aAddress with the given outcome; returns how long it waited before it could hash.
qint64 attempt(TLogonThrottle& aThrottle, const QString& aAddress, bool aSuccess)
{
    QElapsedTimer timer;
    timer.start();
    TLogonThrottle::Attempt attempt(aThrottle, aAddress, never);
    const qint64 waited = timer.elapsed();
    if (aSuccess)
        attempt.succeeded();
    return attempt.acquired() ? waited : -1;
}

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
    // Another address is not held up.
    QCOMPARE(throttle.delayFor(QStringLiteral("10.0.0.2")), 0);
    QVERIFY(attempt(throttle, QStringLiteral("10.0.0.2"), true) < 100);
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
    TLogonThrottle throttle(fastSettings());
    const QString address = QStringLiteral("10.0.0.5");
    for (int i = 0; i < 4; ++i)
        attempt(throttle, address, false);
    const qint64 before = throttle.delayFor(address);
    QElapsedTimer timer;
    timer.start();
    {
        TLogonThrottle::Attempt waiting(throttle, address, [&] { return timer.elapsed() > 50; });
        QVERIFY(!waiting.acquired());
    }
    QVERIFY(timer.elapsed() < before);
    QCOMPARE(throttle.delayFor(address), before);
}

void TestLogonThrottle::hashSlotsAreShared()
{
    TLogonThrottle throttle(fastSettings());
    TLogonThrottle::Attempt first(throttle, QStringLiteral("10.0.1.1"), never);
    TLogonThrottle::Attempt second(throttle, QStringLiteral("10.0.1.2"), never);
    QVERIFY(first.acquired() && second.acquired());
    // Both slots taken: a third address waits until it gives up.
    QElapsedTimer timer;
    timer.start();
    TLogonThrottle::Attempt third(throttle, QStringLiteral("10.0.1.3"), [&] { return timer.elapsed() > 100; });
    QVERIFY(!third.acquired());
    QVERIFY(timer.elapsed() >= 100);
}

QTEST_GUILESS_MAIN(TestLogonThrottle)
#include "tst_logon_throttle.moc"
