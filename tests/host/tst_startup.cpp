// Start-up of the four roles: role choice, the host service's and settings process's markers, the
// refusal box, and markers left behind by ended and killed processes, all in real processes.
#include <QtTest>

#include "app_instance_thread.h"
#include "command_line_processor.h"
#include "common_utils.h"
#include "local_endpoint.h"
#include "process_utils_linux.h"
#include "road_process.h"
#include "startup_machine.h"
#include "stoppable_thread.h"
#include "test_support.h"

#include <QLocalSocket>

#include <memory>

using TRole = TCommandLineProcessor::TRole;
Q_DECLARE_METATYPE(TRole)

namespace {

const QString BoxTitle = QStringLiteral("Attention");
const QString SettingsTitle = QStringLiteral("QOV Host - Configuration");
constexpr int AliveTimeout = 5000;
// A marker takes up to about 2000 ms to its first heartbeat and a probe up to 5000 ms more.
constexpr int MarkerWait = 15000;

QString userAgentMarker(const qovtest::IsolatedEnv& aEnv)
{
    return TAppInstanceThread::correctMutexName(TAppInstanceThread::Mutex_QOV_User_Agent + aEnv.user());
}

QString userConfigMarker(const qovtest::IsolatedEnv& aEnv)
{
    return TAppInstanceThread::correctMutexName(TAppInstanceThread::Mutex_QOV_User_Config + aEnv.user());
}

const QString& globalMarker()
{
    return TAppInstanceThread::Mutex_QOV_Global_Host_Agent;
}

bool alive(const QString& aName)
{
    return TAppInstanceThread::isMutexAlive(aName, AliveTimeout);
}

// Each probe of a live marker lasts until its next heartbeat, so the probe runs once per round
// (QTRY_* would run it twice more after success).
bool becomesAlive(const QString& aName)
{
    return QTest::qWaitFor([&] { return alive(aName); }, MarkerWait);
}

// Segments in this test's private IPC namespace that nobody holds any more.
int orphanedSegments()
{
    QProcess ipcs;
    ipcs.start(QStringLiteral("ipcs"), {QStringLiteral("-m")});
    ipcs.waitForFinished(5000);
    int count = 0;
    const QStringList lines = QString::fromLocal8Bit(ipcs.readAllStandardOutput()).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const QStringList fields = line.simplified().split(QLatin1Char(' '));
        // key shmid owner perms bytes nattch
        if (fields.size() >= 6 && fields.at(0).startsWith(QLatin1String("0x")) && fields.at(4) == QLatin1String("16")
            && fields.at(5) == QLatin1String("0"))
            ++count;
    }
    return count;
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    void roleChoice_data();
    void roleChoice();
    void rolesRunInRealProcesses_data();
    void rolesRunInRealProcesses();
    void secondHostOfSameUserIsRefused();
    void hostsStartedTogetherLeaveOneRunning();
    void otherUsersLiveHostRefusesAndLeavesNoUserMarker();
    void killedHostsMarkersAreTakenOverSilently();
    void normalEndLeavesNoMarker();
    void liveSettingsMarkerEndsConfigSilently();
    void markerThatCannotBeTakenRefusesWithMutexProblem();
    void workProcessSaysWhenItServes();
    void windowlessRolesNeedTheirDisplay_data();
    void windowlessRolesNeedTheirDisplay();
    void cleanup();

private:
    // Starts a role of the program for the given isolated user.
    std::unique_ptr<qovtest::StartedProgram> start(const qovtest::IsolatedEnv& aEnv, const QStringList& aArgs = {});
    // Waits for the refusal box of a program, checks its text, closes it and expects exit code 0.
    void expectRefusal(qovtest::StartedProgram& aProgram, const QString& aText);
    // A running host service has both markers alive.
    void expectHostMarkersAlive(const qovtest::IsolatedEnv& aEnv);
    // A role with markers, terminated, runs its normal end and exits with 0.
    void expectNormalEnd(qovtest::StartedProgram& aProgram);
};

std::unique_ptr<qovtest::StartedProgram> TestStartup::start(const qovtest::IsolatedEnv& aEnv, const QStringList& aArgs)
{
    return std::make_unique<qovtest::StartedProgram>(aArgs, aEnv.environment(qEnvironmentVariable("DISPLAY")));
}

void TestStartup::expectRefusal(qovtest::StartedProgram& aProgram, const QString& aText)
{
    const qulonglong box = aProgram.waitForWindow(BoxTitle, MarkerWait + AliveTimeout);
    QVERIFY2(box != 0, qPrintable(QStringLiteral("running %1, exit code %2, output: %3")
                                      .arg(aProgram.isRunning())
                                      .arg(aProgram.exitCode())
                                      .arg(aProgram.errorOutput())));
    // The refusal's text goes to the debug stream before the box opens.
    QTRY_VERIFY2_WITH_TIMEOUT(aProgram.errorOutput().split(QLatin1Char('\n')).contains(aText),
                              qPrintable(aProgram.errorOutput()), 5000);
    QVERIFY(QTest::qWaitFor(
        [&] {
            qovtest::sendKey(box, QStringLiteral("Return"));
            return aProgram.waitForNormalExit(1000);
        },
        10000));
    QCOMPARE(aProgram.exitCode(), 0);
}

void TestStartup::expectHostMarkersAlive(const qovtest::IsolatedEnv& aEnv)
{
    QVERIFY(becomesAlive(userAgentMarker(aEnv)));
    QVERIFY(becomesAlive(globalMarker()));
}

void TestStartup::expectNormalEnd(qovtest::StartedProgram& aProgram)
{
    aProgram.terminate();
    QVERIFY(aProgram.waitForNormalExit(10000));
    QCOMPARE(aProgram.exitCode(), 0);
}

void TestStartup::cleanup()
{
    // Every test ends its programs and their markers; whatever a failed test left is wiped so
    // that it cannot mislead the next test.
    const int orphaned = orphanedSegments();
    const bool globalLeft = TAppInstanceThread::isMutexExists(globalMarker());
    QProcess::execute(QStringLiteral("ipcrm"), {QStringLiteral("--all=shm")});
    QCOMPARE(orphaned, 0);
    QVERIFY(!globalLeft);
}

void TestStartup::roleChoice_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<TRole>("role");
    QTest::addColumn<QString>("ipc");

    QTest::newRow("no option") << QStringList() << TRole::HostService << QString();
    QTest::newRow("config") << QStringList{"-config"} << TRole::Settings << QString();
    QTest::newRow("tray with key") << QStringList{"-tray", "-ipc", "1234567890"} << TRole::Tray << "1234567890";
    QTest::newRow("work with id") << QStringList{"-work", "-ipc", "42"} << TRole::Work << "42";
    QTest::newRow("config before tray") << QStringList{"-config", "-tray"} << TRole::Settings << QString();
    QTest::newRow("config after tray") << QStringList{"-tray", "-config"} << TRole::Settings << QString();
    QTest::newRow("tray with work") << QStringList{"-tray", "-work"} << TRole::Tray << QString();
    QTest::newRow("work before tray") << QStringList{"-work", "-ipc", "7", "-tray"} << TRole::Tray << "7";
    QTest::newRow("undeclared alone") << QStringList{"-verbose"} << TRole::HostService << QString();
    QTest::newRow("undeclared with work") << QStringList{"-verbose", "-work", "-ipc", "9"} << TRole::Work << "9";
    QTest::newRow("stray argument") << QStringList{"extra", "-tray"} << TRole::Tray << QString();
    QTest::newRow("tray without ipc") << QStringList{"-tray"} << TRole::Tray << QString();
    QTest::newRow("ipc without value") << QStringList{"-tray", "-ipc"} << TRole::Tray << QString();
    QTest::newRow("ipc alone decides nothing") << QStringList{"-ipc", "5"} << TRole::HostService << "5";
    QTest::newRow("whole words, not letters") << QStringList{"-c"} << TRole::HostService << QString();
    QTest::newRow("word is not a letter cluster") << QStringList{"-ct"} << TRole::HostService << QString();
}

void TestStartup::roleChoice()
{
    QFETCH(QStringList, arguments);
    QFETCH(TRole, role);
    QFETCH(QString, ipc);
    const TCommandLineProcessor::TRoleChoice choice
        = TCommandLineProcessor::chooseRole(QStringList{QStringLiteral("/usr/bin/qov-host")} + arguments);
    QCOMPARE(choice.role, role);
    QCOMPARE(choice.ipc, ipc);
}

void TestStartup::rolesRunInRealProcesses_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<TRole>("role");

    QTest::newRow("no option") << QStringList() << TRole::HostService;
    QTest::newRow("undeclared option") << QStringList{"-verbose"} << TRole::HostService;
    QTest::newRow("config with tray") << QStringList{"-config", "-tray"} << TRole::Settings;
    QTest::newRow("tray with work") << QStringList{"-tray", "-work"} << TRole::Tray;
    QTest::newRow("work") << QStringList{"-work", "-ipc", "77"} << TRole::Work;
}

void TestStartup::rolesRunInRealProcesses()
{
    QFETCH(QStringList, arguments);
    QFETCH(TRole, role);
    qovtest::IsolatedEnv env;
    auto program = start(env, arguments);
    QVERIFY(program->isRunning());

    switch (role) {
    case TRole::HostService:
        expectHostMarkersAlive(env);
        QVERIFY(!TAppInstanceThread::isMutexExists(userConfigMarker(env)));
        break;
    case TRole::Settings:
        QVERIFY(program->waitForWindow(SettingsTitle, MarkerWait) != 0);
        QVERIFY(becomesAlive(userConfigMarker(env)));
        QVERIFY(!TAppInstanceThread::isMutexExists(userAgentMarker(env)));
        break;
    case TRole::Tray:
    case TRole::Work:
        // These roles keep no marker and show nothing; they run their event loop until ended.
        QVERIFY(!program->waitForNormalExit(3000));
        QVERIFY(program->isRunning());
        QVERIFY(!TAppInstanceThread::isMutexExists(userAgentMarker(env)));
        QVERIFY(!TAppInstanceThread::isMutexExists(userConfigMarker(env)));
        QVERIFY(!TAppInstanceThread::isMutexExists(globalMarker()));
        program->kill();
        return;
    }
    // The roles with markers end normally when terminated and take their markers with them.
    expectNormalEnd(*program);
}

void TestStartup::secondHostOfSameUserIsRefused()
{
    qovtest::IsolatedEnv env;
    auto first = start(env);
    expectHostMarkersAlive(env);

    auto second = start(env);
    expectRefusal(*second, QStringLiteral("Is already running."));

    QVERIFY(first->isRunning());
    expectHostMarkersAlive(env);
    expectNormalEnd(*first);
}

void TestStartup::hostsStartedTogetherLeaveOneRunning()
{
    // Started within the same moment, long before either marker's first heartbeat.
    qovtest::IsolatedEnv env;
    auto first = start(env);
    auto second = start(env);

    QVERIFY2(QTest::qWaitFor([&] { return first->findWindow(BoxTitle) != 0 || second->findWindow(BoxTitle) != 0; },
                             MarkerWait + AliveTimeout),
             qPrintable(QStringLiteral("running %1 %2, exit %5 %6, output: %3 / %4")
                            .arg(first->isRunning())
                            .arg(second->isRunning())
                            .arg(first->errorOutput(), second->errorOutput())
                            .arg(first->exitCode())
                            .arg(second->exitCode())));
    qovtest::StartedProgram& refused = first->findWindow(BoxTitle) != 0 ? *first : *second;
    qovtest::StartedProgram& running = &refused == first.get() ? *second : *first;
    expectRefusal(refused, QStringLiteral("Is already running."));

    QVERIFY(running.isRunning());
    QVERIFY(running.findWindow(BoxTitle) == 0);
    expectHostMarkersAlive(env);
    expectNormalEnd(running);
}

void TestStartup::otherUsersLiveHostRefusesAndLeavesNoUserMarker()
{
    qovtest::IsolatedEnv firstUser;
    qovtest::IsolatedEnv secondUser;
    auto first = start(firstUser);
    expectHostMarkersAlive(firstUser);

    auto second = start(secondUser);
    expectRefusal(*second, QStringLiteral("Host or Agent is already running."));
    QVERIFY(!TAppInstanceThread::isMutexExists(userAgentMarker(secondUser)));

    expectHostMarkersAlive(firstUser);
    expectNormalEnd(*first);
}

void TestStartup::killedHostsMarkersAreTakenOverSilently()
{
    qovtest::IsolatedEnv env;
    auto killed = start(env);
    expectHostMarkersAlive(env);
    // Its tray goes too: a tray left running would probe the next host's markers and hold them for a moment.
    qovtest::killTree(killed->pid());
    QVERIFY(!killed->waitForNormalExit(5000));
    // Both segments outlive their owner until someone attaches and detaches them (once the tray, which may
    // have been probing them, is gone as well).
    QTRY_COMPARE_WITH_TIMEOUT(orphanedSegments(), 2, 5000);

    auto next = start(env);
    expectHostMarkersAlive(env);
    QVERIFY(next->isRunning());
    QCOMPARE(next->findWindow(BoxTitle), qulonglong(0));
    expectNormalEnd(*next);
}

void TestStartup::normalEndLeavesNoMarker()
{
    qovtest::IsolatedEnv env;
    auto host = start(env);
    expectHostMarkersAlive(env);
    expectNormalEnd(*host);
    QCOMPARE(orphanedSegments(), 0);
    QVERIFY(!TAppInstanceThread::isMutexExists(userAgentMarker(env)));
    QVERIFY(!TAppInstanceThread::isMutexExists(globalMarker()));
}

void TestStartup::liveSettingsMarkerEndsConfigSilently()
{
    qovtest::IsolatedEnv env;
    auto first = start(env, {QStringLiteral("-config")});
    const qulonglong dialog = first->waitForWindow(SettingsTitle, MarkerWait);
    QVERIFY(dialog != 0);
    QVERIFY(becomesAlive(userConfigMarker(env)));

    // A box would block the second process until someone closed it; it ends by itself.
    auto second = start(env, {QStringLiteral("-config")});
    QVERIFY(second->waitForNormalExit(MarkerWait));
    QCOMPARE(second->exitCode(), 0);
    QVERIFY(alive(userConfigMarker(env)));

    // Closing the one window ends the settings process and releases its marker.
    QVERIFY(QTest::qWaitFor(
        [&] {
            qovtest::sendKey(dialog, QStringLiteral("Escape"));
            return first->waitForNormalExit(1000);
        },
        10000));
    QCOMPARE(first->exitCode(), 0);
    QVERIFY(!TAppInstanceThread::isMutexExists(userConfigMarker(env)));
}

void TestStartup::markerThatCannotBeTakenRefusesWithMutexProblem()
{
    // The name is held by a marker that never beats: neither alive nor free.
    qovtest::IsolatedEnv env;
    TAppInstanceThread held(userAgentMarker(env), TAppInstanceThread::InstanceValue);
    QVERIFY(held.createMarker());

    auto host = start(env);
    expectRefusal(*host, QStringLiteral("Unable to open. Mutex problem."));
    QVERIFY(!TAppInstanceThread::isMutexExists(globalMarker()));
}

// Sets variables of this process's environment while it lives, for a child that takes this environment along.
class TScopedEnvironment
{
public:
    explicit TScopedEnvironment(const QProcessEnvironment& aEnvironment)
    {
        for (const QString& name : {QStringLiteral("USER"), QStringLiteral("XDG_DATA_HOME")}) {
            fSaved.append(qMakePair(name, qgetenv(qPrintable(name))));
            qputenv(qPrintable(name), aEnvironment.value(name).toLocal8Bit());
        }
    }
    ~TScopedEnvironment()
    {
        for (const auto& saved : qAsConst(fSaved)) {
            if (saved.second.isNull())
                qunsetenv(qPrintable(saved.first));
            else
                qputenv(qPrintable(saved.first), saved.second);
        }
    }
    Q_DISABLE_COPY(TScopedEnvironment)

private:
    QList<QPair<QString, QByteArray>> fSaved;
};

// A work process started as the host starts it says when it serves its endpoint, so that the host asks for the
// session parameters at once rather than after a fixed pause: at that moment a connection is taken.
void TestStartup::workProcessSaysWhenItServes()
{
    qovtest::IsolatedEnv env;
    const TScopedEnvironment scoped(env.environment());
    const QString id = TCommonUtils::generateIpcIdWork();
    TChildProcess work;
    work.expectReadyNotice();
    QVERIFY(work.start(qovtest::hostBinary(), {QStringLiteral("-work"), QStringLiteral("-ipc"), id}, MarkerWait));
    TStopSignal stop;
    QCOMPARE(work.waitReady(MarkerWait, stop), TChildProcess::TReadiness::Ready);
    QLocalSocket socket;
    socket.connectToServer(TLocalEndpoint::path(TCommonUtils::ipcEndpointName(id)));
    // A connection to a name nobody serves yet fails at once instead of waiting.
    QVERIFY2(socket.waitForConnected(5000), qPrintable(socket.errorString()));
    socket.abort();
    work.stop();
}

void TestStartup::windowlessRolesNeedTheirDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("host service") << QStringList();
    QTest::newRow("work process") << QStringList {"-work", "-ipc", "81"};
}

// The host service and the work process show no window and keep no connection to the display of their own, but
// they serve the display: without one they end at once, say why, and leave no marker behind.
void TestStartup::windowlessRolesNeedTheirDisplay()
{
    QFETCH(QStringList, arguments);
    qovtest::IsolatedEnv env;
    QProcessEnvironment environment = env.environment();
    environment.remove(QStringLiteral("DISPLAY"));
    qovtest::StartedProgram program(arguments, environment);
    QVERIFY(program.waitForNormalExit(MarkerWait));
    QCOMPARE(program.exitCode(), 1);
    QVERIFY2(program.errorOutput().contains(QLatin1String("Cannot open the display")),
             qPrintable(program.errorOutput()));
    QVERIFY(!TAppInstanceThread::isMutexExists(userAgentMarker(env)));
}

QOV_STARTUP_TEST_MAIN(TestStartup)
#include "tst_startup.moc"
