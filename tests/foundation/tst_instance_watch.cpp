// The instance watch of the tray and work processes: it quits when every watched marker is dead, not before.
#include <QtTest>

#include "app_instance_thread.h"
#include "instance_watch.h"

#include <memory>

namespace {

QString uniqueName()
{
    return QStringLiteral("qov_test_") + QUuid::createUuid().toString(QUuid::Id128);
}

// A watch over the given markers, with a spy on its checks and its verdict.
struct WatchRun
{
    explicit WatchRun(const QStringList& aNames)
    {
        watch.setMarkerNames(aNames);
        watch.start();
    }
    TInstanceWatch watch;
    QSignalSpy checks{&watch, &TInstanceWatch::checked};
    QSignalSpy verdict{&watch, &TInstanceWatch::allMarkersDead};
};

constexpr int CheckBound = 3 * (TInstanceWatch::CheckInterval + TInstanceWatch::ProbeTimeout);

} // namespace

class TestInstanceWatch : public QObject
{
    Q_OBJECT
private slots:
    void deadMarkersEndTheProcessAfterThreeChecks_data();
    void deadMarkersEndTheProcessAfterThreeChecks();
    void oneLiveMarkerKeepsItRunning_data();
    void oneLiveMarkerKeepsItRunning();
    void stopEndsTheWatchDuringAProbe();
};

void TestInstanceWatch::deadMarkersEndTheProcessAfterThreeChecks_data()
{
    QTest::addColumn<int>("watched");
    QTest::newRow("two missing markers") << 2;
    QTest::newRow("one missing marker") << 1;
}

void TestInstanceWatch::deadMarkersEndTheProcessAfterThreeChecks()
{
    QFETCH(int, watched);
    QStringList names;
    for (int i = 0; i < watched; ++i)
        names << uniqueName();
    WatchRun run(names);
    QTRY_COMPARE_WITH_TIMEOUT(run.verdict.count(), 1, CheckBound);
    // Exactly three checks, every one of them dead, and then the watch has ended.
    QCOMPARE(run.checks.count(), TInstanceWatch::DeadChecksToQuit);
    for (const QList<QVariant>& check : qAsConst(run.checks))
        QCOMPARE(check.at(0).toBool(), false);
    QVERIFY(run.watch.wait(5000));
}

void TestInstanceWatch::oneLiveMarkerKeepsItRunning_data()
{
    QTest::addColumn<bool>("liveFirst");
    QTest::newRow("settings marker alive") << true;
    QTest::newRow("host marker alive") << false;
}

void TestInstanceWatch::oneLiveMarkerKeepsItRunning()
{
    QFETCH(bool, liveFirst);
    const QString live = uniqueName();
    TAppInstanceThread marker(live, TAppInstanceThread::InstanceValue);
    QVERIFY(marker.createMarker());
    marker.start();
    const QStringList names = liveFirst ? QStringList{live, uniqueName()} : QStringList{uniqueName(), live};
    WatchRun run(names);
    // The marker's first heartbeat comes after about 2000 ms; from then on every check finds it alive.
    QTRY_VERIFY_WITH_TIMEOUT(run.checks.count() >= TInstanceWatch::DeadChecksToQuit + 1, 4 * CheckBound);
    int aliveInARow = 0;
    for (const QList<QVariant>& check : qAsConst(run.checks))
        aliveInARow = check.at(0).toBool() ? aliveInARow + 1 : 0;
    QVERIFY(aliveInARow >= 2);
    QCOMPARE(run.verdict.count(), 0);
    QVERIFY(run.watch.isRunning());
}

void TestInstanceWatch::stopEndsTheWatchDuringAProbe()
{
    // A marker whose heartbeat never changes: each probe of it takes the whole probe time-out.
    const QString frozen = uniqueName();
    QSharedMemory marker(frozen);
    QVERIFY(marker.create(sizeof(TAppInstanceData)));
    const TAppInstanceData record{int(sizeof(TAppInstanceData)), TAppInstanceThread::InstanceValue, 5};
    memcpy(marker.data(), &record, sizeof record);
    WatchRun run({frozen});
    QTest::qWait(TInstanceWatch::CheckInterval + 500); // now inside the first probe
    QElapsedTimer stopping;
    stopping.start();
    run.watch.requestInterruption();
    QVERIFY(run.watch.wait(TInstanceWatch::ProbeTimeout));
    QVERIFY2(stopping.elapsed() < TInstanceWatch::ProbeTimeout - 1000, "the stop waited out the probe");
    QCOMPARE(run.verdict.count(), 0);
}

QTEST_GUILESS_MAIN(TestInstanceWatch)
#include "tst_instance_watch.moc"
