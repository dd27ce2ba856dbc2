// The real program against another user of the machine who took a local endpoint's name first, in the shared
// temporary folder, and tried the private folder too: the programs serve and link in this user's private folder all
// the same, so the tray link and the settings windows' links work and the stranger never sees a connection.
#include <QTcpServer>
#include <QtTest>

#include <signal.h>

#include <memory>

#include "app_instance_thread.h"
#include "host_opt.h"
#include "internet_id_settings_client.h"
#include "local_endpoint.h"
#include "msg_transport_thread.h"
#include "my_message.h"
#include "road_process.h"
#include "road_tray_peer.h"
#include "settings_client_recorder.h"
#include "startup_machine.h"
#include "stranger_peer.h"
#include "test_support.h"

using qovtest::Stranger;

namespace {

constexpr int StartWait = 20000;
constexpr int LinkWait = 15000;
constexpr int ReplyWait = 5000;
constexpr int EndWait = 15000;
constexpr int SettingsStatus = 20;
constexpr int TrayEcho = 2;

// The stranger's name in the shared folder, and its try at the private one.
bool takeName(Stranger& aStranger, const QString& aEndpoint)
{
    if (!aStranger.listen(Stranger::sharedPath(aEndpoint)))
        return false;
    Stranger intruder(aStranger.uid());
    return !intruder.listen(TLocalEndpoint::path(aEndpoint))
        && intruder.report().contains(QStringLiteral("error EACCES"));
}

// Neither program met another user at an endpoint of its own.
bool metNoStranger(const QString& aOutput)
{
    return !aOutput.contains(QStringLiteral("by another user"));
}

// An options file of the isolated user whose port nobody else uses.
bool prepareOptions(const qovtest::IsolatedEnv& aEnv)
{
    if (!QDir().mkpath(aEnv.configDir()))
        return false;
    QTcpServer probe;
    if (!probe.listen(QHostAddress::Any, 0))
        return false;
    THostOpt options(aEnv.configDir() + THostOpt::OptionsFileName);
    options.fGeneral.port = probe.serverPort();
    return options.save(true);
}

// The started program, and what it started, end with the test; a host ends normally so that its markers go.
struct ProgramEnd
{
    qovtest::StartedProgram& fProgram;
    ~ProgramEnd()
    {
        if (fProgram.isRunning()) {
            fProgram.terminate();
            if (!fProgram.waitForNormalExit(EndWait))
                qovtest::killTree(fProgram.pid());
        }
    }
};

// This test process acts as a window of aUser while it lives.
class AsUser
{
public:
    explicit AsUser(const QString& aUser)
        : fSaved(qgetenv("USER"))
    {
        qputenv("USER", aUser.toLocal8Bit());
    }
    ~AsUser() { qputenv("USER", fSaved); }

private:
    QByteArray fSaved;
};

} // namespace

class TestLocalStrangers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void trayLinkPassesStranger();
    void settingsLinkPassesStranger_data();
    void settingsLinkPassesStranger();
};

void TestLocalStrangers::initTestCase()
{
    const QString reason = Stranger::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
}

// The tray's link id is on its command line, which every user can read: a stranger takes the tray's name (here the
// tray is held stopped, and a tray of this test serves the name in its place). The host's link reaches that tray,
// and the link works; the stranger sees nothing.
void TestLocalStrangers::trayLinkPassesStranger()
{
    qovtest::IsolatedEnv env;
    QVERIFY(prepareOptions(env));
    qovtest::StartedProgram host({}, env.environment(qEnvironmentVariable("DISPLAY")));
    QVERIFY(host.isRunning());
    const ProgramEnd endHost {host};

    qint64 trayPid = 0;
    QTRY_VERIFY_WITH_TIMEOUT(
        (trayPid = qovtest::findDescendant(host.pid(), {QStringLiteral("-tray"), QStringLiteral("-ipc")})) != 0,
        StartWait);
    ::kill(static_cast<pid_t>(trayPid), SIGSTOP);
    const auto endTray = qScopeGuard([trayPid] { ::kill(static_cast<pid_t>(trayPid), SIGKILL); });
    const QStringList arguments = qovtest::processArguments(trayPid);
    const QString key = arguments.value(arguments.indexOf(QStringLiteral("-ipc")) + 1);
    QVERIFY(!key.isEmpty());
    const QString endpoint = QStringLiteral("qov_ipc_") + key;
    Stranger stranger;
    QVERIFY2(takeName(stranger, endpoint), qPrintable(stranger.report()));

    qovtest::TrayPeer tray(endpoint);
    QVERIFY(tray.isListening());
    // On a loaded machine the host may have linked the tray before it was stopped; it then learns of the stopped
    // tray only by the link's silence, and links again after that.
    QTRY_COMPARE_WITH_TIMEOUT(tray.linkCount(), 1, TMsgTransportThread::SilenceTimeoutMs + LinkWait);
    TMyMessage echo;
    echo.code = TrayEcho;
    echo.string_param = QStringLiteral("own user");
    tray.send(echo);
    TMyMessage reply;
    QVERIFY(tray.takeMessage(TrayEcho, reply, ReplyWait));
    QCOMPARE(reply.string_param, QStringLiteral("own user xxx!"));
    QCOMPARE(stranger.linksAccepted(), 0);
    QVERIFY2(metNoStranger(host.errorOutput()), qPrintable(host.errorOutput()));
    QVERIFY(host.isRunning());
}

void TestLocalStrangers::settingsLinkPassesStranger_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("endpointPrefix");
    QTest::newRow("settings process") << QStringList {QStringLiteral("-config")}
                                      << TAppInstanceThread::Ipc_QOV_Config_Settings;
    QTest::newRow("host service") << QStringList {} << TAppInstanceThread::Ipc_QOV_User_Agent;
}

// The stranger holds the settings endpoint's name before the program starts. The program serves it all the same,
// and a window's link (the program's own, and one in this test) gets its answers from the program.
void TestLocalStrangers::settingsLinkPassesStranger()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, endpointPrefix);
    qovtest::IsolatedEnv env;
    QVERIFY(prepareOptions(env));
    const QString endpoint = TAppInstanceThread::correctMutexName(endpointPrefix + env.user());
    Stranger stranger;
    QVERIFY2(takeName(stranger, endpoint), qPrintable(stranger.report()));

    qovtest::StartedProgram program(arguments, env.environment(qEnvironmentVariable("DISPLAY")));
    QVERIFY(program.isRunning());
    const ProgramEnd endProgram {program};
    const AsUser asUser(env.user());
    QTRY_COMPARE_WITH_TIMEOUT(TInternetIdSettingsClient::findHostIpc(), endpoint, StartWait);

    TInternetIdSettingsClient client;
    qovtest::SettingsClientRecorder recorder(client);
    // The program's server may not listen yet when its marker shows: a link that found nobody is opened again.
    const auto answered = [&] {
        if (client.fIpcManager.getActiveChannelCount() == 0)
            client.connectIpc(endpoint);
        TMyMessage status;
        status.code = SettingsStatus;
        client.fIpcManager.sendMsg(&status);
        return QTest::qWaitFor([&] { return recorder.codes().contains(SettingsStatus); }, 1000);
    };
    QVERIFY(QTest::qWaitFor(answered, StartWait));
    QCOMPARE(stranger.linksAccepted(), 0);
    QVERIFY(stranger.received().isEmpty());
    QVERIFY2(metNoStranger(program.errorOutput()), qPrintable(program.errorOutput()));
    QVERIFY(program.isRunning());
}

int main(int argc, char** argv)
{
    if (qovtest::isStrangerCall(argc, argv))
        return qovtest::runStranger(argc, argv);
    QApplication app(argc, argv);
    TestLocalStrangers test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_local_strangers.moc"
