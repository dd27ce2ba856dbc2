// The settings link of the running host service: a window's peer finds it by its marker and drives every request.
#include <QtTest>

#include <QDir>
#include <QProcess>

#include <functional>

#include "idserver_server.h"
#include "internet_id_settings_client.h"
#include "settings_client_recorder.h"
#include "settings_link.h"
#include "settings_peer.h"
#include "test_support.h"
#include "viewer_client.h"

using namespace qovtest::settingslink;
using qovtest::SettingsPeer;

namespace {
constexpr int StartMs = 20000;
constexpr int ConcurrentRounds = 25;
constexpr int ConnectMs = 15000;

// Polls the status until aTest holds for it.
bool statusBecomes(SettingsPeer& aPeer, const std::function<bool(const StatusReply&)>& aTest)
{
    QDeadlineTimer deadline(ConnectMs);
    StatusReply status;
    while (!deadline.hasExpired()) {
        if (askStatus(aPeer, status) && aTest(status))
            return true;
    }
    return false;
}
} // namespace

class TestSettingsLink : public QObject
{
    Q_OBJECT

private:
    bool openPeer(SettingsPeer& aPeer) { return aPeer.open(fEndpoint); }
    bool openPeers(SettingsPeer (&aPeers)[2]) { return openPeer(aPeers[0]) && openPeer(aPeers[1]); }
    std::unique_ptr<THostOpt> options() { return loadOptions(fFile); }

    qovtest::IsolatedEnv fEnv;
    qovtest::IdServer fIdServer;
    quint16 fViewerPort = 0;
    QProcess fHost;
    QString fFile;
    QString fEndpoint;

private slots:
    void initTestCase()
    {
        // The test shares the program's private IPC namespace and user, so it sees the program's markers.
        qputenv("USER", fEnv.user().toLocal8Bit());
        fEndpoint = QStringLiteral("qov_ipc_user_agent_") + fEnv.user();
        QVERIFY(QDir().mkpath(fEnv.configDir()));
        fFile = fEnv.configDir() + THostOpt::OptionsFileName;
        // The selected Internet-ID server is a test server, so the status can show a live control connection.
        const quint16 idPort = fIdServer.listen();
        QVERIFY(idPort != 0);
        fViewerPort = closedPort();
        QVERIFY(writeBaseline(fFile, fViewerPort, idPort, true));

        fHost.setProcessEnvironment(fEnv.environment());
        fHost.setProcessChannelMode(QProcess::ForwardedChannels);
        fHost.start(qovtest::hostBinary(), QStringList());
        QVERIFY(fHost.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(TInternetIdSettingsClient::findHostIpc(), fEndpoint, StartMs);
        QTRY_VERIFY_WITH_TIMEOUT(SettingsPeer().open(fEndpoint, 1000), StartMs);
    }

    void cleanupTestCase()
    {
        fHost.terminate();
        if (!fHost.waitForFinished(10000))
            fHost.kill();
        fHost.waitForFinished();
    }

    void windowClientFindsHost()
    {
        TInternetIdSettingsClient client;
        qovtest::SettingsClientRecorder recorder(client);
        QVERIFY(client.connectIpc(TInternetIdSettingsClient::findHostIpc()));
        Request request(Status);
        client.fIpcManager.sendMsg(&request);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.codes(), QList<int> { Status }, 10000);
        TMyMessage reply;
        QVERIFY(recorder.message(0, reply));
        const StatusReply status = parseStatus(reply);
        QVERIFY(status.valid);
        QCOMPARE(status.agentPwd, BaselinePassword);
    }

    void statusReply()
    {
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        StatusReply status;
        QVERIFY(statusBecomes(peer, [](const StatusReply& aStatus) { return aStatus.connected; }));
        QVERIFY(askStatus(peer, status));
        QCOMPARE(status.agentPwd, BaselinePassword);
        QCOMPARE(status.internetId, BaselineInternetId);
        QCOMPARE(status.childInternetId, BaselineInternetId);
        QVERIFY(status.enabled);
        QVERIFY(!status.connecting);
        QVERIFY(status.sessionIds.isEmpty());
    }

    void statusListsLoggedOnViewer()
    {
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        const qovtest::ViewerLogon logon = qovtest::logOn(fViewerPort, BaselinePassword);
        if (!logon.ok && logon.failure == QLatin1String("preamble"))
            QSKIP("this build's host does not run the logon channel yet");
        QVERIFY2(logon.ok, qPrintable(logon.failure));
        StatusReply status;
        QVERIFY(askStatus(peer, status));
        QCOMPARE(status.sessionIds, QStringList { logon.sessionId });
        auto logOff = qovtest::openProvenChannel(fViewerPort, qovtest::ViewerConnection::ChannelLogOff, logon);
        QVERIFY(logOff);
        // The log-off channel's body: one word, answered with 1 once the session has ended.
        QVERIFY(logOff->writeInt(1));
        int ended = 0;
        QVERIFY(logOff->readInt(ended));
        QCOMPARE(ended, 1);
        QVERIFY(statusBecomes(peer, [](const StatusReply& aStatus) { return aStatus.sessionIds.isEmpty(); }));
    }

    void internetIdSwitches()
    {
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        StatusReply status;

        peer.request(TurnOff);
        QVERIFY(nothingAnswered(peer));
        QVERIFY(!options()->fInternetId.use_internet_id);
        QVERIFY(askStatus(peer, status));
        QVERIFY(!status.enabled);
        QVERIFY(!status.connecting && !status.connected);

        const int registrations = fIdServer.controls().size();
        TMyMessage reply;
        QVERIFY(ask(peer, TurnOn, reply));
        QCOMPARE(reply.code, int(Done));
        QVERIFY(options()->fInternetId.use_internet_id);
        QCOMPARE(options()->fInternetId.internet_id, BaselineInternetId);
        QVERIFY(statusBecomes(peer, [](const StatusReply& aStatus) { return aStatus.enabled && aStatus.connected; }));
        QVERIFY(fIdServer.waitForControls(registrations + 1, ConnectMs));

        QVERIFY(ask(peer, NewInternetId, reply));
        QCOMPARE(reply.code, int(Done));
        const QString newId = options()->fInternetId.internet_id;
        QVERIFY2(isInternetId(newId) && newId != BaselineInternetId, qPrintable(newId));
        QVERIFY(askStatus(peer, status));
        QCOMPARE(status.internetId, newId);
        // The control connection was restarted and registers under the new ID.
        QVERIFY(fIdServer.waitForControls(registrations + 2, ConnectMs));
        QVERIFY(fIdServer.controls().last().version.contains(newId.toUtf8()));
    }

    void setInternetId()
    {
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        Request request(SetInternetId, internetIdDocument(false, QStringLiteral("222333444556"), "second", 7));
        peer.send(request);
        TMyMessage reply;
        QVERIFY(peer.next(reply));
        QCOMPARE(reply.code, int(Done));
        auto opt = options();
        QCOMPARE(opt->fInternetId.internet_id, QStringLiteral("222333444556"));
        QCOMPARE(opt->fInternetId.server_list.size(), 1);
        QCOMPARE(opt->fInternetId.server_list.first()->host_name, QStringLiteral("second"));
        StatusReply status;
        QVERIFY(askStatus(peer, status));
        QVERIFY(!status.enabled);
        QCOMPARE(status.internetId, QStringLiteral("222333444556"));

        // A part that does not parse changes nothing and is not answered.
        QByteArray before;
        opt->serialize(before);
        Request broken(SetInternetId, "<host_internet_id_settings");
        peer.send(broken);
        QVERIFY(nothingAnswered(peer));
        QByteArray after;
        options()->serialize(after);
        QCOMPARE(after, before);
    }

    void newPassword()
    {
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        checkNewPassword(peer, fFile);
    }

    void notificationPanel()
    {
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        checkNotificationPanel(peer);
    }

    void internetIdSection()
    {
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        checkInternetIdSection(peer, fFile, InternetIdSection, 1);
        checkInternetIdSection(peer, fFile, Status, 1); // the document's own code must read 130 too
    }

    void unknownCodesIgnored()
    {
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        for (int code : { 0, int(Done), 110, 120, 131 })
            peer.request(code);
        QVERIFY(nothingAnswered(peer));
    }

    void repliesGoToAskingLinkOnly()
    {
        SettingsPeer peers[2];
        QVERIFY(openPeers(peers));
        checkRepliesOnAskingLinkOnly(peers[0], peers[1]);
    }

    void concurrentChangesKeepBoth()
    {
        SettingsPeer peers[2];
        QVERIFY(openPeers(peers));
        runConcurrentChanges(peers[0], peers[1], fFile, ConcurrentRounds);
    }
};

int main(int argc, char** argv)
{
    // The program started below and this test share an IPC namespace of their own.
    qovtest::enterPrivateIpcNamespace(argc, argv);
    QCoreApplication app(argc, argv);
    TestSettingsLink test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settings_link.moc"
