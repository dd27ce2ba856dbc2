// Single-instance markers: the record, life and death of a marker, taking a marker over, and names.
#include <QtTest>

#include "app_instance_thread.h"
#include "startup_machine.h"
#include "test_support.h"
#include "tick_count.h"

#include <cstddef>
#include <memory>

using TTakeResult = TAppInstanceThread::TTakeResult;
// Declared as a metatype so that addColumn and QFETCH can carry the take result through the data
// table.
Q_DECLARE_METATYPE(TTakeResult)

namespace {

// AliveTimeout bounds one liveness probe. MarkerWait bounds the polling helpers, and it is longer
// so that several probes fit into one wait.
constexpr int AliveTimeout = 5000;
constexpr int MarkerWait = 15000;

QString uniqueName()
{
    // A fresh name for each test keeps markers from other tests or earlier runs from colliding.
    return QStringLiteral("qov_test_") + QUuid::createUuid().toString(QUuid::Id128);
}

// The caller owns the thread; destroying it ends the marker, as normalEndRemovesMarker checks.
std::unique_ptr<TAppInstanceThread> startMarker(const QString& aName)
{
    auto thread = std::make_unique<TAppInstanceThread>(aName, TAppInstanceThread::InstanceValue);
    thread->start();
    return thread;
}

bool becomesAlive(const QString& aName)
{
    // qWaitFor repeats the probe until it reports true or MarkerWait elapses; a single probe may
    // itself take up to AliveTimeout.
    return QTest::qWaitFor([&] { return TAppInstanceThread::isMutexAlive(aName, AliveTimeout); }, MarkerWait);
}

bool exists(const QString& aName)
{
    return QTest::qWaitFor([&] { return TAppInstanceThread::isMutexExists(aName); }, MarkerWait);
}

// Runs a settings process until its marker lives, then kills it: the marker's segment stays behind
// with nobody attached. Returns the marker's name.
QString leaveStaleMarker()
{
    qovtest::IsolatedEnv env;
    // Built from the isolated user in the same way, so the name matches the marker the child
    // creates under -config.
    const QString name = TAppInstanceThread::correctMutexName(TAppInstanceThread::Mutex_QOV_User_Config + env.user());
    QProcess owner;
    owner.setProcessEnvironment(env.environment(qEnvironmentVariable("DISPLAY")));
    owner.start(qovtest::hostBinary(), {QStringLiteral("-config")});
    // An empty name reports failure, and every caller verifies that the name is not empty.
    if (!owner.waitForStarted(5000) || !becomesAlive(name))
        return QString();
    // The child is killed without any chance to detach or remove its segment.
    owner.kill();
    owner.waitForFinished(5000);
    return name;
}

} // namespace

class TestAppInstance : public QObject
{
    Q_OBJECT
private slots:
    void recordLayout();
    void youngMarkerExistsButIsNotAlive();
    void killedOwnersMarkerIsNotAliveAndRemoved();
    void secondThreadOnExistingNameEnds();
    void normalEndRemovesMarker();
    void stopRequestEndsEveryMarker();
    void takeMarker_data();
    void takeMarker();
    void names_data();
    void names();
    void missingNameIsNotAlive();
    void probeAgainstTheLastHeartbeat_data();
    void probeAgainstTheLastHeartbeat();
};

void TestAppInstance::recordLayout()
{
    // The record lives in shared memory and is read by other processes, so its field offsets and
    // total size are pinned.
    QCOMPARE(offsetof(TAppInstanceData, size), size_t(0));
    QCOMPARE(offsetof(TAppInstanceData, value), size_t(4));
    QCOMPARE(offsetof(TAppInstanceData, heartbeat), size_t(8));

    TAppInstanceThread thread(uniqueName(), 1234);
    TAppInstanceData data = {0, 0, 0};
    const qint64 before = TTickCount::getTickCount();
    thread.setInstanceData(data);
    QCOMPARE(data.size, 16);
    QCOMPARE(data.value, 1234);
    // setInstanceData fills in the size, the value given to the constructor and the current tick
    // count, checked here to lie between the readings taken before and after.
    QVERIFY(data.heartbeat >= before && data.heartbeat <= TTickCount::getTickCount());
}

void TestAppInstance::youngMarkerExistsButIsNotAlive()
{
    const QString name = uniqueName();
    QElapsedTimer age;
    age.start();
    const auto owner = startMarker(name);
    QVERIFY(exists(name));

    // Until its first heartbeat the record is all zero and the probe gives up at once.
    QSharedMemory reader(name);
    QVERIFY(reader.attach(QSharedMemory::ReadOnly));
    QCOMPARE(reader.size(), 16);
    QVERIFY(reader.lock());
    const TAppInstanceData young = *static_cast<const TAppInstanceData*>(reader.constData());
    reader.unlock();
    // The zero-heartbeat check only holds if the record is read before the first beat. On a slow
    // run the read can come later, so these checks are skipped, with a 500 ms margin.
    if (age.elapsed() < TAppInstanceThread::HeartbeatInterval - 500) {
        QCOMPARE(young.heartbeat, qint64(0));
        QElapsedTimer probe;
        probe.start();
        QVERIFY(!TAppInstanceThread::isMutexAlive(name, AliveTimeout));
        // Beyond reporting not alive, the probe must return before the full timeout.
        QVERIFY(probe.elapsed() < AliveTimeout);
    }

    QVERIFY(becomesAlive(name));
    QVERIFY(reader.lock());
    const TAppInstanceData beating = *static_cast<const TAppInstanceData*>(reader.constData());
    reader.unlock();
    QCOMPARE(beating.size, 16);
    QCOMPARE(beating.value, TAppInstanceThread::InstanceValue);
    QVERIFY(beating.heartbeat > 0);
}

void TestAppInstance::killedOwnersMarkerIsNotAliveAndRemoved()
{
    const QString name = leaveStaleMarker();
    QVERIFY(!name.isEmpty());

    // The probe finds the heartbeat still and reports not alive.
    QVERIFY(!TAppInstanceThread::isMutexAlive(name, AliveTimeout));
    // The probe's own attachment was the last one: the segment went with it.
    QVERIFY(!TAppInstanceThread::isMutexExists(name));

    // The freed name can be used again at once.
    const auto next = startMarker(name);
    QVERIFY(becomesAlive(name));
}

void TestAppInstance::secondThreadOnExistingNameEnds()
{
    const QString name = uniqueName();
    const auto first = startMarker(name);
    QVERIFY(becomesAlive(name));

    const auto second = startMarker(name);
    // The second thread ends on its own, while the first one stays running and alive.
    QVERIFY(second->wait(5000));
    QVERIFY(first->isRunning());
    QVERIFY(TAppInstanceThread::isMutexAlive(name, AliveTimeout));
}

void TestAppInstance::normalEndRemovesMarker()
{
    const QString name = uniqueName();
    auto owner = startMarker(name);
    QVERIFY(becomesAlive(name));
    owner.reset();
    // The marker is gone right after the object is destroyed, so its removal happens
    // synchronously.
    QVERIFY(!TAppInstanceThread::isMutexExists(name));

    // A marker created for a role that then never ran goes with its object as well.
    auto unused = std::make_unique<TAppInstanceThread>(name, TAppInstanceThread::InstanceValue);
    QVERIFY(unused->createMarker());
    QVERIFY(TAppInstanceThread::isMutexExists(name));
    unused.reset();
    QVERIFY(!TAppInstanceThread::isMutexExists(name));
}

void TestAppInstance::stopRequestEndsEveryMarker()
{
    // Both stops are requested before either thread is awaited, as a role's end does, while the threads are
    // between two heartbeats.
    const QString names[] = { uniqueName(), uniqueName() };
    std::unique_ptr<TAppInstanceThread> markers[] = { startMarker(names[0]), startMarker(names[1]) };
    for (const QString& name : names)
        QVERIFY(exists(name));
    // Every stop is requested first and only then awaited, so each thread must end on its request
    // alone.
    for (const auto& marker : markers)
        marker->requestStop();
    for (const auto& marker : markers)
        QVERIFY(marker->wait(5000));
    for (const QString& name : names)
        QVERIFY(!TAppInstanceThread::isMutexExists(name));
}

// The kind of marker already on the name when takeMarker runs. Young has a marker and a started
// thread that may not have beaten yet; NeverBeats has a marker with no thread at all.
enum class TOther { None, Live, Young, NeverBeats, Stale };
Q_DECLARE_METATYPE(TOther)

void TestAppInstance::takeMarker_data()
{
    QTest::addColumn<TOther>("other");
    QTest::addColumn<int>("aliveTimeout");
    QTest::addColumn<TTakeResult>("result");

    QTest::newRow("free name") << TOther::None << AliveTimeout << TTakeResult::Taken;
    QTest::newRow("live marker") << TOther::Live << AliveTimeout << TTakeResult::Alive;
    // The window of two starts within one heartbeat: the later one waits for the first beat.
    QTest::newRow("young marker") << TOther::Young << AliveTimeout << TTakeResult::Alive;
    // The marker exists, but its heartbeat never moves, so it counts neither as alive nor as free.
    // The 1000 ms timeout keeps this row short.
    QTest::newRow("held, never beats") << TOther::NeverBeats << 1000 << TTakeResult::Unusable;
    QTest::newRow("left by a killed process") << TOther::Stale << AliveTimeout << TTakeResult::Taken;
}

void TestAppInstance::takeMarker()
{
    QFETCH(TOther, other);
    QFETCH(int, aliveTimeout);
    QFETCH(TTakeResult, result);

    QString name = uniqueName();
    std::unique_ptr<TAppInstanceThread> owner;
    switch (other) {
    case TOther::None:
        break;
    case TOther::Live:
        owner = startMarker(name);
        QVERIFY(becomesAlive(name));
        break;
    case TOther::Young:
        owner = std::make_unique<TAppInstanceThread>(name, TAppInstanceThread::InstanceValue);
        QVERIFY(owner->createMarker());
        owner->start();
        break;
    case TOther::NeverBeats:
        owner = std::make_unique<TAppInstanceThread>(name, TAppInstanceThread::InstanceValue);
        QVERIFY(owner->createMarker());
        break;
    case TOther::Stale:
        name = leaveStaleMarker();
        QVERIFY(!name.isEmpty());
        break;
    }

    TAppInstanceThread taker(name, TAppInstanceThread::InstanceValue);
    QCOMPARE(taker.takeMarker(aliveTimeout), result);
    // A failed take must leave the other owner's marker alive. Only running owners are checked,
    // which skips NeverBeats.
    if (result != TTakeResult::Taken) {
        if (owner && owner->isRunning())
            QVERIFY(TAppInstanceThread::isMutexAlive(name, AliveTimeout));
        return;
    }
    // The taken marker beats once its thread runs.
    taker.start();
    QVERIFY(becomesAlive(name));
}

void TestAppInstance::names_data()
{
    QTest::addColumn<bool>("userSet");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QString>("userName");
    QTest::addColumn<QString>("agentMarker");
    QTest::addColumn<QString>("configMarker");

    QTest::newRow("plain user") << true << QByteArray("alice") << "alice" << "qov_user_agent_alice"
                                << "qov_user_config_alice";
    // The marker name drops spaces from the user, while getCurrentUserName keeps them as they are.
    QTest::newRow("user with spaces") << true << QByteArray("Joe  Bloggs") << "Joe  Bloggs"
                                      << "qov_user_agent_JoeBloggs" << "qov_user_config_JoeBloggs";
    // An unset and an empty USER both give an empty user and a bare prefix.
    QTest::newRow("USER unset") << false << QByteArray() << "" << "qov_user_agent_" << "qov_user_config_";
    QTest::newRow("USER empty") << true << QByteArray() << "" << "qov_user_agent_" << "qov_user_config_";
}

void TestAppInstance::names()
{
    QFETCH(bool, userSet);
    QFETCH(QByteArray, user);
    QFETCH(QString, userName);
    QFETCH(QString, agentMarker);
    QFETCH(QString, configMarker);

    const QByteArray saved = qgetenv("USER");
    const bool wasSet = qEnvironmentVariableIsSet("USER");
    if (userSet)
        qputenv("USER", user);
    else
        qunsetenv("USER");
    const QString currentUser = TAppInstanceThread::getCurrentUserName();
    const QString agent = TAppInstanceThread::userMarkerName(TAppInstanceThread::Mutex_QOV_User_Agent);
    const QString config = TAppInstanceThread::userMarkerName(TAppInstanceThread::Mutex_QOV_User_Config);
    // USER is restored before any comparison, because a failing QCOMPARE returns early and would
    // leave the environment changed.
    if (wasSet)
        qputenv("USER", saved);
    else
        qunsetenv("USER");

    QCOMPARE(currentUser, userName);
    QCOMPARE(agent, agentMarker);
    QCOMPARE(config, configMarker);
    // correctMutexName trims and removes inner spaces and keeps -, _ and . as they are.
    QCOMPARE(TAppInstanceThread::correctMutexName(QStringLiteral(" a-b_c.d e ")), QStringLiteral("a-b_c.de"));
    QCOMPARE(TAppInstanceThread::correctMutexName(TAppInstanceThread::Mutex_QOV_Global_Host_Agent),
             QStringLiteral("qov_global_host_agent"));
    QCOMPARE(TAppInstanceThread::Ipc_QOV_Config, QStringLiteral("qov_ipc_config_"));
}

void TestAppInstance::missingNameIsNotAlive()
{
    const QString name = uniqueName();
    QVERIFY(!TAppInstanceThread::isMutexExists(name));
    QVERIFY(!TAppInstanceThread::isMutexAlive(name, AliveTimeout));

    // Once an owner keeps it, the same name is alive.
    const auto owner = startMarker(name);
    QVERIFY(becomesAlive(name));
    QVERIFY(TAppInstanceThread::isMutexAlive(name, AliveTimeout));
}

void TestAppInstance::probeAgainstTheLastHeartbeat_data()
{
    QTest::addColumn<bool>("marker");
    QTest::addColumn<qint64>("lastSeen");
    QTest::addColumn<qint64>("heartbeat");
    QTest::addColumn<bool>("alive");
    QTest::addColumn<qint64>("remembered");
    // Nothing writes these markers: only a heartbeat that moved since the previous probe makes them alive.
    QTest::newRow("moved since the last probe") << true << qint64(1000) << qint64(2000) << true << qint64(2000);
    QTest::newRow("still since the last probe") << true << qint64(2000) << qint64(2000) << false << qint64(2000);
    QTest::newRow("first probe, watched in full") << true << qint64(0) << qint64(2000) << false << qint64(2000);
    QTest::newRow("younger than its first heartbeat") << true << qint64(1000) << qint64(0) << false << qint64(0);
    QTest::newRow("gone") << false << qint64(2000) << qint64(0) << false << qint64(0);
}

// A watch that probes a marker again and again compares with the heartbeat it read last time: a heartbeat that
// moved since is alive after one reading; otherwise the marker is watched as by every other probe, and the
// heartbeat read is remembered for the next one.
void TestAppInstance::probeAgainstTheLastHeartbeat()
{
    QFETCH(bool, marker);
    QFETCH(qint64, lastSeen);
    QFETCH(qint64, heartbeat);
    QFETCH(bool, alive);
    QFETCH(qint64, remembered);
    // Rows without an earlier reading watch the marker for the full probe time; 600 ms keeps them
    // fast.
    constexpr int ShortProbe = 600;
    const QString name = uniqueName();
    // The owner is never started, so nothing writes the marker after the heartbeat set below.
    TAppInstanceThread owner(name, TAppInstanceThread::InstanceValue);
    if (marker) {
        QVERIFY(owner.createMarker());
        QSharedMemory memory(name);
        QVERIFY(memory.attach());
        QVERIFY(memory.lock());
        static_cast<TAppInstanceData*>(memory.data())->heartbeat = heartbeat;
        memory.unlock();
        memory.detach();
    }
    qint64 last = lastSeen;
    // last works in both directions: it gives the previous reading and comes back holding the
    // heartbeat just read, or 0 when there is no marker.
    QCOMPARE(TAppInstanceThread::isMutexAliveSince(name, ShortProbe, last), alive);
    QCOMPARE(last, remembered);
}

QOV_STARTUP_TEST_MAIN(TestAppInstance)
#include "tst_app_instance.moc"
