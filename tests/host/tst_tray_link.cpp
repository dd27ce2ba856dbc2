// The host's end of the tray link against a stand-in tray: codes 2, 110, 120 in process, code 10 on the real program.
#include "road_host.h"
#include "road_process.h"
#include "road_tray_peer.h"
#include "test_support.h"

#include "msg_transport_thread.h"
#include "my_message.h"

#include <QApplication>
#include <QTcpServer>
#include <QtTest>

#include <signal.h>
#include <unistd.h>

using qovtest::RoadHost;
using qovtest::TrayPeer;

namespace {

constexpr int LinkTimeout = 15000;
constexpr int ReplyTimeout = 3000;

std::unique_ptr<TMyMessage> trayMessage(int aCode, const QString& aParam = QString())
{
    auto message = std::make_unique<TMyMessage>();
    message->code = aCode;
    message->string_param = aParam;
    return message;
}

QString uniqueEndpoint()
{
    return QStringLiteral("qov_test_tray_") + QUuid::createUuid().toString(QUuid::Id128);
}

} // namespace

class TrayLinkTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void echo_data();
    void echo();
    void endSession_data();
    void endSession();
    void closeMode_data();
    void closeMode();
    void unknownCodeIgnored();
    void quitFromTrayEndsHostProgram_data();
    void quitFromTrayEndsHostProgram();

private:
    bool settle(TMyMessage& aRequest);

    std::unique_ptr<TrayPeer> fPeer;
    std::unique_ptr<RoadHost> fHost;
};

// The module starts this test program as its tray ("-tray -ipc key"); the stand-in relays the link to fPeer.
void TrayLinkTest::initTestCase()
{
    const QString endpoint = uniqueEndpoint();
    fPeer = std::make_unique<TrayPeer>(endpoint);
    QVERIFY(fPeer->isListening());
    qputenv(qovtest::StandInTrayPeerVariable, endpoint.toLocal8Bit());
    fHost = std::make_unique<RoadHost>();
    fHost->module().initIPC();
    fHost->module().startTrayModule();
    QTRY_COMPARE_WITH_TIMEOUT(fPeer->linkCount(), 1, LinkTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(fHost->module().trayLinkCount(), 1, LinkTimeout);
}

// Ending the module stops the tray link and the tray process it started.
void TrayLinkTest::cleanupTestCase()
{
    fHost.reset();
    QCOMPARE(qovtest::findDescendant(::getpid(), {QStringLiteral("-tray")}), 0);
    fPeer.reset();
}

// Sends aRequest and then an echo; the host handles a link's messages in order, so once the echo is
// back the request has been dealt with.
bool TrayLinkTest::settle(TMyMessage& aRequest)
{
    fPeer->send(aRequest);
    const auto echo = trayMessage(2, QStringLiteral("after"));
    fPeer->send(*echo);
    TMyMessage reply;
    return fPeer->takeMessage(2, reply, ReplyTimeout) && reply.string_param == QStringLiteral("after xxx!");
}

void TrayLinkTest::echo_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("one letter") << "a";
    QTest::newRow("empty") << "";
    QTest::newRow("words") << "hello tray";
}

void TrayLinkTest::echo()
{
    QFETCH(QString, text);
    const auto request = trayMessage(2, text);
    request->string_param_2 = QStringLiteral("kept");
    fPeer->send(*request);
    TMyMessage reply;
    QVERIFY(fPeer->takeMessage(2, reply, ReplyTimeout));
    QCOMPARE(reply.code, 2);
    QCOMPARE(reply.string_param, text + QStringLiteral(" xxx!"));
    QCOMPARE(reply.string_param_2, QStringLiteral("kept"));
}

void TrayLinkTest::endSession_data()
{
    QTest::addColumn<bool>("upperCase");
    QTest::addColumn<bool>("known");
    QTest::newRow("id as stored") << false << true;
    QTest::newRow("id in other case") << true << true;
    QTest::newRow("unknown id") << false << false;
}

void TrayLinkTest::endSession()
{
    QFETCH(bool, upperCase);
    QFETCH(bool, known);
    THostSession* session = RoadHost::addSession();
    THostSessionMode mode;
    session->addSessionMode(mode);
    const QString id = known ? session->id : RoadHost::newSessionId();
    const auto request = trayMessage(110, upperCase ? id.toUpper() : id);
    QVERIFY(settle(*request));
    QCOMPARE(RoadHost::isLive(session), !known);
    QCOMPARE(bool(mode.closed), known);
    QCOMPARE(fPeer->receivedCount(), 0);
    TGlobalHost::fSessionManager.deleteSessionMode(*session, mode.id);
}

void TrayLinkTest::closeMode_data()
{
    QTest::addColumn<bool>("known");
    QTest::newRow("mode of a live session") << true;
    QTest::newRow("unknown mode") << false;
}

void TrayLinkTest::closeMode()
{
    QFETCH(bool, known);
    THostSession* session = RoadHost::addSession();
    THostSessionMode mode;
    THostSessionMode other;
    session->addSessionMode(mode);
    session->addSessionMode(other);
    const auto request = trayMessage(120, known ? mode.id.toUpper() : QUuid::createUuid().toString());
    QVERIFY(settle(*request));
    QCOMPARE(bool(mode.closed), known);
    QVERIFY(!other.closed);
    QVERIFY(RoadHost::isLive(session));
    QCOMPARE(fHost->module().trayLinkCount(), 1);
    TGlobalHost::fSessionManager.deleteSessionMode(*session, mode.id);
    TGlobalHost::fSessionManager.deleteSessionMode(*session, other.id);
}

void TrayLinkTest::unknownCodeIgnored()
{
    const auto unknown = trayMessage(77, QStringLiteral("x"));
    QVERIFY(settle(*unknown));
    QCOMPARE(fPeer->receivedCount(), 0);
    QCOMPARE(fHost->module().trayLinkCount(), 1);
}

// The real program on a fresh user: its tray child is held stopped and the test serves the tray endpoint
// in its place. Code 10 comes back to the tray, the host ends about 2000 ms later with exit code 0, and no
// marker is left in its IPC namespace. When the tray's endpoint answers only after the host's first try has
// failed, the host tries again, so the tray can still end it.
void TrayLinkTest::quitFromTrayEndsHostProgram_data()
{
    QTest::addColumn<bool>("lateTray");
    QTest::newRow("tray answers the first try") << false;
    QTest::newRow("tray answers only a later try") << true;
}

void TrayLinkTest::quitFromTrayEndsHostProgram()
{
    QFETCH(bool, lateTray);
    qovtest::IsolatedEnv env;
    QVERIFY(QDir().mkpath(env.configDir()));
    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::Any, 0));
        port = probe.serverPort();
    }
    {
        THostOpt options(env.configDir() + THostOpt::OptionsFileName);
        options.fGeneral.port = port;
        QVERIFY(options.save(true));
    }

    QProcess host;
    QProcessEnvironment environment = env.environment();
    environment.remove(QString::fromLatin1(qovtest::StandInTrayPeerVariable));
    host.setProcessEnvironment(environment);
    host.setProcessChannelMode(QProcess::SeparateChannels);
    host.start(QStringLiteral("unshare"),
               {QStringLiteral("-i"), QStringLiteral("sh"), QStringLiteral("-c"),
                QStringLiteral("\"$0\"; rc=$?; echo markers=$(ipcs -m | grep -c '^0x'); exit $rc"),
                qovtest::hostBinary()});
    QVERIFY(host.waitForStarted(5000));
    const auto stopHost = qScopeGuard([&host] {
        if (host.state() != QProcess::NotRunning) {
            qovtest::killTree(host.processId());
            host.waitForFinished(5000);
        }
    });

    qint64 trayPid = 0;
    QTRY_VERIFY_WITH_TIMEOUT((trayPid = qovtest::findDescendant(
                                  host.processId(), {QStringLiteral("-tray"), QStringLiteral("-ipc")}))
                                 != 0,
                             20000);
    ::kill(static_cast<pid_t>(trayPid), SIGSTOP);
    const QStringList arguments = qovtest::processArguments(trayPid);
    const QString key = arguments.value(arguments.indexOf(QStringLiteral("-ipc")) + 1);
    QVERIFY(!key.isEmpty());

    if (lateTray) {
        // The stopped tray does not answer: the host's first try (about 1000 ms after the tray's start) fails,
        // at once when the tray has not listened yet, after the local read time-out when it has.
        QTest::qWait(6000);
    }
    TrayPeer peer(QStringLiteral("qov_ipc_") + key);
    QVERIFY(peer.isListening());
    // On a loaded machine the host may have linked the real tray before it was stopped; it then learns of the
    // stopped tray only by the link's silence, and links again after that.
    QTRY_COMPARE_WITH_TIMEOUT(peer.linkCount(), 1, TMsgTransportThread::SilenceTimeoutMs + LinkTimeout);
    ::kill(static_cast<pid_t>(trayPid), SIGKILL);

    const auto echo = trayMessage(2, QStringLiteral("a"));
    peer.send(*echo);
    TMyMessage reply;
    QVERIFY(peer.takeMessage(2, reply, ReplyTimeout));
    QCOMPARE(reply.string_param, QStringLiteral("a xxx!"));

    const auto quit = trayMessage(10);
    QElapsedTimer sinceQuit;
    sinceQuit.start();
    peer.send(*quit);
    QVERIFY(peer.takeMessage(10, reply, ReplyTimeout));
    QVERIFY(host.waitForFinished(8000));
    const qint64 elapsed = sinceQuit.elapsed();
    QVERIFY2(elapsed >= 1800 && elapsed < 4500, qPrintable(QString::number(elapsed)));
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);
    QVERIFY(host.readAllStandardOutput().contains("markers=0"));
}

int main(int argc, char** argv)
{
    if (qovtest::isStandInTrayCall(argc, argv))
        return qovtest::runStandInTray(argc, argv);
    QApplication app(argc, argv);
    TrayLinkTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tray_link.moc"
