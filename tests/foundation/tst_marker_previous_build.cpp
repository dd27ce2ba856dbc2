// Markers across builds: one kept by the previous build (the framework's named shared memory, written under its
// lock) in another process is alive here, refuses a start and is taken over once its owner was killed; a marker
// kept here is alive to the previous build's probe; and the framework's lock, left taken for good, stops only the
// previous build.
#include <QtTest>

#include <QProcess>
#include <QSharedMemory>
#include <QSystemSemaphore>
#include <QUuid>

#include <cstdio>
#include <cstring>

#include "app_instance_thread.h"

using TTakeResult = TAppInstanceThread::TTakeResult;
Q_DECLARE_METATYPE(TTakeResult)

namespace {

const char* const PreviousOwnerRole = "--previous-build-owner";
const char* const MarkerLifeRole = "--marker-life";
const char* const PreviousProbeRole = "--previous-build-probe";
constexpr int AliveTimeout = 5000;
constexpr int MarkerWait = 15000;

QString uniqueName()
{
    return QStringLiteral("qov_test_") + QUuid::createUuid().toString(QUuid::Id128);
}

bool becomesAlive(const QString& aName)
{
    return QTest::qWaitFor([&] { return TAppInstanceThread::isMutexAlive(aName, AliveTimeout); }, MarkerWait);
}

// Child role: keeps a marker as the previous build kept it, until it is killed.
int keepPreviousBuildsMarker(const QString& aName)
{
    QSharedMemory memory(aName);
    if (!memory.create(sizeof(TAppInstanceData)))
        return 1;
    const TAppInstanceThread record(aName, TAppInstanceThread::InstanceValue);
    std::puts("made");
    std::fflush(stdout);
    for (;;) {
        QThread::msleep(TAppInstanceThread::HeartbeatInterval);
        if (!memory.lock())
            return 1;
        record.setInstanceData(*static_cast<TAppInstanceData*>(memory.data()));
        memory.unlock();
    }
}

// Child role: a marker's whole life as the roles live it; the exit code names the step that failed.
int liveMarkerLife(const QString& aName)
{
    TAppInstanceThread owner(aName, TAppInstanceThread::InstanceValue);
    if (!owner.createMarker())
        return 1;
    owner.start();
    if (!becomesAlive(aName))
        return 2;
    TAppInstanceThread second(aName, TAppInstanceThread::InstanceValue);
    if (second.takeMarker(AliveTimeout) != TTakeResult::Alive)
        return 3;
    owner.requestStop();
    owner.wait();
    return TAppInstanceThread::isMutexExists(aName) ? 4 : 0;
}

// Child role: the previous build's look at a marker.
int previousBuildsLook(const QString& aName)
{
    QSharedMemory memory(aName);
    return memory.attach() ? 0 : 1;
}

// The previous build's liveness probe: the heartbeat read under the framework's lock moves within the time-out.
bool aliveToPreviousBuild(const QString& aName)
{
    QSharedMemory memory(aName);
    if (!memory.attach())
        return false;
    const auto heartbeat = [&memory] {
        if (!memory.lock())
            return qint64(0);
        const qint64 value = static_cast<const TAppInstanceData*>(memory.constData())->heartbeat;
        memory.unlock();
        return value;
    };
    const qint64 base = heartbeat();
    return base != 0 && QTest::qWaitFor([&] { return heartbeat() != base; }, AliveTimeout);
}

} // namespace

class TestMarkerPreviousBuild : public QObject
{
    Q_OBJECT

private slots:
    void previousBuildsMarker_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::addColumn<TTakeResult>("result");
        QTest::newRow("its owner runs") << false << TTakeResult::Alive;
        QTest::newRow("its owner was killed") << true << TTakeResult::Taken;
    }

    void previousBuildsMarker()
    {
        QFETCH(bool, killed);
        QFETCH(TTakeResult, result);
        const QString name = uniqueName();
        QProcess owner;
        owner.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        owner.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(PreviousOwnerRole), name});
        const auto end = qScopeGuard([&owner] {
            owner.kill();
            owner.waitForFinished();
        });
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT((said += owner.readAllStandardOutput()).contains("made"), MarkerWait);
        QVERIFY(TAppInstanceThread::isMutexExists(name));
        QVERIFY(becomesAlive(name));
        if (killed) {
            owner.kill();
            QVERIFY(owner.waitForFinished(MarkerWait));
        }

        TAppInstanceThread taker(name, TAppInstanceThread::InstanceValue);
        QCOMPARE(taker.takeMarker(AliveTimeout), result);
        if (result != TTakeResult::Taken) {
            QVERIFY(aliveToPreviousBuild(name));
            return;
        }
        taker.start();
        QVERIFY(becomesAlive(name));
        QVERIFY(aliveToPreviousBuild(name));
    }

    // The framework's lock of a name, made and never set (as a probe can leave it when another process removes it
    // between two of its calls): every later use of the framework's named shared memory of that name waits for
    // good. A marker of that name still lives its whole life.
    void frameworksLockLeftTakenStopsNoMarker()
    {
        const QString name = uniqueName();
        QSystemSemaphore stuck(name, 0, QSystemSemaphore::Create);
        QCOMPARE(stuck.error(), QSystemSemaphore::NoError);
        const auto run = [&name](const char* aRole, QProcess& aChild) {
            aChild.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            aChild.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(aRole), name});
        };

        // What the lock does to the previous build: its look at the name does not end.
        QProcess previous;
        run(PreviousProbeRole, previous);
        QVERIFY(previous.waitForStarted());
        QVERIFY(!previous.waitForFinished(1000));
        previous.kill();
        previous.waitForFinished();

        QProcess life;
        run(MarkerLifeRole, life);
        const bool ended = life.waitForFinished(3 * MarkerWait);
        if (!ended) {
            life.kill();
            life.waitForFinished();
        }
        QVERIFY2(ended, "the marker waited on the framework's lock");
        QCOMPARE(life.exitStatus(), QProcess::NormalExit);
        QCOMPARE(life.exitCode(), 0);
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], PreviousOwnerRole) == 0)
        return keepPreviousBuildsMarker(QString::fromLocal8Bit(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], MarkerLifeRole) == 0)
        return liveMarkerLife(QString::fromLocal8Bit(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], PreviousProbeRole) == 0)
        return previousBuildsLook(QString::fromLocal8Bit(argv[2]));
    TestMarkerPreviousBuild test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_marker_previous_build.moc"
