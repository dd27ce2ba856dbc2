// The real program against another user of the machine who took a local endpoint's name first: the host's tray
// link and the settings windows' links never send it a byte, the programs say why, and the host goes on.
#include <QTcpServer>
#include <QtTest>

#include <signal.h>

#include <memory>

#include "app_instance_thread.h"
#include "capture_support.h"
#include "host_opt.h"
#include "internet_id_settings_client.h"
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

QString servedByLine(const QString& aPath, const Stranger& aStranger)
{
    return QStringLiteral("Warning! Local endpoint %1 is served by another user (uid %2, pid ")
        .arg(aPath)
        .arg(aStranger.uid());
}

QString heldByLine(const QString& aPath, const Stranger& aStranger)
{
    return QStringLiteral("Warning! Local endpoint %1 is held by another user (uid %2); not listening there.")
        .arg(aPath)
        .arg(aStranger.uid());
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
    void trayLinkMeetsStranger();
    void settingsLinkMeetsStranger_data();
    void settingsLinkMeetsStranger();
};

void TestLocalStrangers::initTestCase()
{
    const QString reason = Stranger::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
}

// The tray's link id is on its command line, which every user can read: a stranger binds the tray's endpoint
// before the tray does (here the tray is held stopped and its own endpoint cleared, so the stranger always wins).
// The host's tries reach the stranger and send nothing; once the stranger is gone and a tray of the host's own
// user serves the name, the next try links and the link works.
void TestLocalStrangers::trayLinkMeetsStranger()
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
    const QString path = Stranger::endpointPath(endpoint);
    QFile::remove(path);

    auto stranger = std::make_unique<Stranger>();
    QVERIFY2(stranger->listen(path), qPrintable(stranger->report()));
    // The host tries about 1000 ms after the tray's start and again each second while the tray runs.
    QTRY_VERIFY2_WITH_TIMEOUT(stranger->linksEnded() >= 2, qPrintable(stranger->report()), LinkWait);
    QVERIFY2(stranger->received().isEmpty(), qPrintable(stranger->report()));
    QTRY_VERIFY2_WITH_TIMEOUT(host.errorOutput().contains(servedByLine(path, *stranger)),
                              qPrintable(host.errorOutput()), ReplyWait);
    QVERIFY(host.isRunning());

    stranger.reset();
    QVERIFY(QFile::remove(path));
    qovtest::TrayPeer tray(endpoint);
    QVERIFY(tray.isListening());
    QTRY_COMPARE_WITH_TIMEOUT(tray.linkCount(), 1, LinkWait);
    TMyMessage echo;
    echo.code = TrayEcho;
    echo.string_param = QStringLiteral("own user");
    tray.send(echo);
    TMyMessage reply;
    QVERIFY(tray.takeMessage(TrayEcho, reply, ReplyWait));
    QCOMPARE(reply.string_param, QStringLiteral("own user xxx!"));
}

void TestLocalStrangers::settingsLinkMeetsStranger_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("endpointPrefix");
    QTest::newRow("settings process") << QStringList {QStringLiteral("-config")}
                                      << TAppInstanceThread::Ipc_QOV_Config_Settings;
    QTest::newRow("host service") << QStringList {} << TAppInstanceThread::Ipc_QOV_User_Agent;
}

// The stranger holds the settings endpoint before the program starts. The program does not listen there and
// says so; a window's link to the endpoint (the program's own, and one in this test) meets the stranger, sends
// it nothing and ends, and nothing it received reaches the window.
void TestLocalStrangers::settingsLinkMeetsStranger()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, endpointPrefix);
    qovtest::IsolatedEnv env;
    QVERIFY(prepareOptions(env));
    const QString endpoint = TAppInstanceThread::correctMutexName(endpointPrefix + env.user());
    const QString path = Stranger::endpointPath(endpoint);
    Stranger stranger;
    QVERIFY2(stranger.listen(path), qPrintable(stranger.report()));

    qovtest::StartedProgram program(arguments, env.environment(qEnvironmentVariable("DISPLAY")));
    QVERIFY(program.isRunning());
    const ProgramEnd endProgram {program};
    const AsUser asUser(env.user());
    QTRY_COMPARE_WITH_TIMEOUT(TInternetIdSettingsClient::findHostIpc(), endpoint, StartWait);

    qovtest::DebugTextCollector log;
    {
        TInternetIdSettingsClient client;
        qovtest::SettingsClientRecorder recorder(client);
        QVERIFY(client.connectIpc(TInternetIdSettingsClient::findHostIpc()));
        TMyMessage status;
        status.code = SettingsStatus;
        client.fIpcManager.sendMsg(&status);
        QTRY_COMPARE_WITH_TIMEOUT(client.fIpcManager.getActiveChannelCount(), 0, LinkWait);
        QVERIFY(recorder.codes().isEmpty());
    }
    QTRY_VERIFY2_WITH_TIMEOUT(stranger.linksEnded() >= 1, qPrintable(stranger.report()), LinkWait);
    QVERIFY2(stranger.received().isEmpty(), qPrintable(stranger.report()));
    QVERIFY2(log.texts().join(QLatin1Char('\n')).contains(servedByLine(path, stranger)),
             qPrintable(log.texts().join(QLatin1Char('\n'))));
    // The program's own window (the settings dialog, or the host's tray panel) met the stranger the same way.
    QTRY_VERIFY2_WITH_TIMEOUT(program.errorOutput().contains(servedByLine(path, stranger)),
                              qPrintable(program.errorOutput()), StartWait);
    QTRY_VERIFY2_WITH_TIMEOUT(stranger.linksEnded() >= 2, qPrintable(stranger.report()), LinkWait);
    QVERIFY2(stranger.received().isEmpty(), qPrintable(stranger.report()));
    QVERIFY2(program.errorOutput().contains(heldByLine(path, stranger)), qPrintable(program.errorOutput()));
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
