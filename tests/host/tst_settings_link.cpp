// The settings link of the running host service: a window's peer finds it by its marker and drives every request.
#include <QtTest>

#include <QDir>
#include <QProcess>

#include "internet_id_settings_client.h"
#include "settings_client_recorder.h"
#include "settings_link.h"
#include "settings_peer.h"
#include "test_support.h"

using namespace qovtest::settingslink;
using qovtest::SettingsPeer;

namespace {
constexpr int StartMs = 20000;
constexpr int ConcurrentRounds = 25;
} // namespace

class TestSettingsLink : public QObject
{
    Q_OBJECT

private:
    bool openPeer(SettingsPeer& aPeer) { return aPeer.open(fEndpoint); }
    bool openPeers(SettingsPeer (&aPeers)[2]) { return openPeer(aPeers[0]) && openPeer(aPeers[1]); }
    std::unique_ptr<THostOpt> options() { return loadOptions(fFile); }

    qovtest::IsolatedEnv fEnv;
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
        QVERIFY(writeBaseline(fFile, closedPort(), closedPort(), true));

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
        QVERIFY(askStatus(peer, status));
        QCOMPARE(status.agentPwd, BaselinePassword);
        QCOMPARE(status.internetId, BaselineInternetId);
        QCOMPARE(status.childInternetId, BaselineInternetId);
        QVERIFY(status.enabled);
        QVERIFY(!status.connected); // nothing listens on the selected server's port
        QVERIFY(status.sessionIds.isEmpty());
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

        TMyMessage reply;
        QVERIFY(ask(peer, TurnOn, reply));
        QCOMPARE(reply.code, int(Done));
        QVERIFY(options()->fInternetId.use_internet_id);
        QCOMPARE(options()->fInternetId.internet_id, BaselineInternetId);
        QVERIFY(askStatus(peer, status));
        QVERIFY(status.enabled);

        QVERIFY(ask(peer, NewInternetId, reply));
        QCOMPARE(reply.code, int(Done));
        const QString newId = options()->fInternetId.internet_id;
        QVERIFY2(isInternetId(newId) && newId != BaselineInternetId, qPrintable(newId));
        QVERIFY(askStatus(peer, status));
        QCOMPARE(status.internetId, newId);
        QVERIFY(status.enabled);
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
