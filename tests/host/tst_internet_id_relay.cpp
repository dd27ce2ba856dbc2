// Viewers relayed through Internet-ID work connections run the same road as direct ones: logon, a command,
// log-off, and a session marked not direct. In this process (to read the registry) and against the running program.
#include "command_viewer.h"
#include "idserver_options.h"
#include "idserver_server.h"
#include "road_host.h"
#include "viewer_client.h"

#include "internet_id_ctrl_thread.h"
#include "internet_id_manager.h"
#include "my_encryption.h"
#include "tcp_socket.h"

#include <QScopeGuard>
#include <QTest>

#include <QThread>

#include <atomic>
#include <memory>

using namespace qovtest;

namespace {

constexpr int RegisterWaitMs = 5000;
constexpr int StartWaitMs = 20000;
constexpr int CommandWaitMs = 10000;
const QString Password = QStringLiteral("relay-pass-7391");

// The viewer's log-off channel: empty when the host confirmed it with 1, otherwise the step that went wrong.
QString logOff(quint16 aPort, const ViewerLogon& aLogon)
{
    ViewerConnection channel;
    if (!channel.open(aPort, ViewerConnection::ChannelLogOff, aLogon.sessionId))
        return QStringLiteral("the relay took no connection");
    if (!channel.proveSessionKey(aLogon.sessionKey))
        return QStringLiteral("the session key was not proved");
    int answer = 0;
    if (!channel.writeInt(0) || !channel.readInt(answer))
        return QStringLiteral("no answer to the log-off");
    return answer == 1 ? QString() : QStringLiteral("the log-off was answered %1").arg(answer);
}

// A logon on a thread of its own, so that this thread's event loop keeps accepting the module's connections.
void logOnAside(quint16 aPort, ViewerLogon& aLogon)
{
    std::atomic<bool> done { false };
    std::unique_ptr<QThread> thread(QThread::create([&] {
        aLogon = logOn(aPort, Password);
        done = true;
    }));
    thread->start();
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 30000);
    thread->wait();
}

} // namespace

class TstInternetIdRelay : public QObject
{
    Q_OBJECT

private slots:
    void relayedSessionIsNotDirect();
    void programServesRelayedLogonCommandAndLogOff();
};

void TstInternetIdRelay::relayedSessionIsNotDirect()
{
    // The module and the process-wide manager, wired as the host service wires them.
    RoadHost host;
    IdServer server;
    IdHostOptions options = idHostOptions(server.listen());
    options.viewerPort = 0;
    options.password = Password;
    QVERIFY(writeIdHostOptions(TOptBase::fDefaultFileName, options));
    host.module().checkCertificate();
    TInternetIdManager& manager = TGlobalHost::fInternetIdManager;
    manager.setRoad(&host.module().road());
    const quint16 relayPort = server.listenViewers();
    manager.startIdConnection();
    const auto stop = qScopeGuard([&manager, &host] {
        manager.unsetRoad(&host.module().road());
        manager.stopIdConnection();
        manager.stopWorkConnections(20000);
    });
    QVERIFY(server.waitForControls(1, RegisterWaitMs));

    ViewerLogon direct;
    logOnAside(host.port(), direct);
    QVERIFY2(direct.ok, qPrintable(direct.failure));
    const ViewerLogon relayed = logOn(relayPort, Password);
    QVERIFY2(relayed.ok, qPrintable(relayed.failure));
    THostSession* relayedSession = TGlobalHost::fSessionManager.getSessionById(relayed.sessionId, false);
    THostSession* directSession = TGlobalHost::fSessionManager.getSessionById(direct.sessionId, false);
    QVERIFY(relayedSession && directSession);
    QVERIFY(!relayedSession->is_direct_connection);
    QVERIFY(directSession->is_direct_connection);

    // Each channel of the relayed viewer is a work connection of its own.
    const int worksBefore = server.works().size();
    const QString relayedOff = logOff(relayPort, relayed);
    QVERIFY2(relayedOff.isEmpty(), qPrintable(relayedOff));
    QCOMPARE(server.works().size(), worksBefore + 1);
    QVERIFY(relayedSession->isDeleted());
    QVERIFY(!directSession->isDeleted());
}

void TstInternetIdRelay::programServesRelayedLogonCommandAndLogOff()
{
    IdServer server;
    IdHostOptions options = idHostOptions(server.listen());
    options.password = Password;
    const quint16 relayPort = server.listenViewers();
    IdHostProcess host;
    QVERIFY(startIdHost(host, options));
    QVERIFY(server.waitForControls(1, StartWaitMs));
    // A viewer may come the moment the control connection is up: the certificate is there before it.

    const ViewerLogon logon = logOn(relayPort, Password);
    QVERIFY2(logon.ok, qPrintable(logon.failure + QString::fromLocal8Bit(host.output())));

    // A command on its own relayed channel: the test command echoes its argument.
    const quint32 key = TMyEncryption::addOpenSSLKey(logon.sessionKey);
    QVERIFY(key != 0);
    {
        const std::unique_ptr<ViewerConnection> channel =
            openProvenChannel(relayPort, ViewerConnection::ChannelCommand, logon);
        QVERIFY(channel);
        const QStringList request { QStringLiteral("relayed"), QStringLiteral("1") };
        channel->socket().writeData(frameCommand(sealCommand(key, commandPlain(commandListText(request)))));
        const CommandAnswer answer = readCommandAnswer(channel->socket(), key, CommandWaitMs);
        QCOMPARE(int(answer.kind), int(CommandAnswer::Result));
        QCOMPARE(answer.items, request);
        QVERIFY(channel->writeInt(1));
        QVERIFY(waitClosed(channel->socket(), CommandWaitMs));
    }

    const QString loggedOff = logOff(relayPort, logon);
    QVERIFY2(loggedOff.isEmpty(), qPrintable(loggedOff));
    // The session is gone: its id proves nothing any more, on either road.
    QVERIFY(!openProvenChannel(relayPort, ViewerConnection::ChannelLogOff, logon));
    QVERIFY(!openProvenChannel(quint16(options.viewerPort), ViewerConnection::ChannelLogOff, logon));
    // The control connection carried every announcement and stayed up.
    QVERIFY(!server.controls().first().closedByHost);
    QCOMPARE(server.works().size(), 4);
}

QTEST_MAIN(TstInternetIdRelay)
#include "tst_internet_id_relay.moc"
