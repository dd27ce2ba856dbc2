// Every request of the settings link, asked of a settings server inside this process and of the running host
// service alike: status and sessions, Internet-ID switches and parts, password, panel, the Internet-ID section,
// codes without a handler, replies on the asking link only, concurrent changes, and the windows' client.
#include <QtTest>

#include <functional>
#include <map>

#include "settings_client_recorder.h"
#include "settings_two_ends.h"

using namespace qovtest::settingslink;
using qovtest::SettingsPeer;

namespace {
constexpr int ConcurrentRounds = 25;
// Deadline in milliseconds for statusBecomes to poll and for waitForControls to see a new
// registration on the ID server.
constexpr int ConnectMs = 15000;


// Polls the status until aTest holds for it.
bool statusBecomes(SettingsPeer& aPeer, const std::function<bool(const StatusReply&)>& aTest)
{
    // One deadline covers the whole loop. A failed askStatus or a status that fails aTest is
    // simply asked again with no pause, so the loop keeps sending requests until one passes or
    // ConnectMs runs out.
    QDeadlineTimer deadline(ConnectMs);
    StatusReply status;
    while (!deadline.hasExpired()) {
        if (askStatus(aPeer, status) && aTest(status))
            return true;
    }
    // Reached only after the deadline has expired; the last status that failed the test is
    // dropped.
    return false;
}

// A control connection is listed while it connects and while it is connected.
bool controlRuns(const StatusReply& aStatus)
{
    // Used where only whether a control connection runs matters, not its stage:
    // setInternetIdReplacesPart compares it with the expected activity, and other cases wait on it
    // after TurnOn.
    return aStatus.connected || aStatus.connecting;
}

// Takes the list by value, so the caller's copy keeps its order; session lists are compared sorted
// because the reply's order is not relied on.
QStringList sorted(QStringList aList)
{
    aList.sort();
    return aList;
}
} // namespace

class TestSettingsLink : public TwoEndsTest
{
    Q_OBJECT

private:
    // A server object exists only when the server runs inside this process. Against the host
    // service it is null, so checks of TGlobalHost state, which only this process can read, are
    // guarded by this.
    bool inProcess() { return setup().localServer() != nullptr; }
    bool openPeer(SettingsPeer& aPeer) { return aPeer.open(setup().endpoint()); }
    // Short-circuits: the second peer is not opened if the first fails.
    bool openPeers(SettingsPeer (&aPeers)[2]) { return openPeer(aPeers[0]) && openPeer(aPeers[1]); }
    QString file() { return setup().file(); }

private slots:
    // The windows' client finds the host by its marker, relays every reply, and nothing once its window has
    // stopped the signals.
    void clientRelaysReplies()
    {
        // The marker lookup is compared with the endpoint only when no server runs in this
        // process.
        if (!inProcess())
            QCOMPARE(TInternetIdSettingsClient::findHostIpc(), setup().endpoint());
        TInternetIdSettingsClient client;
        qovtest::SettingsClientRecorder recorder(client);
        QVERIFY(client.connectIpc(setup().endpoint()));
        QCOMPARE(client.fIpcName, setup().endpoint());
        // With a link already open, a second connectIpc, here without a name, fails.
        QVERIFY(!client.connectIpc()); // one link at a time
        // One request object is sent twice with its code changed in between, so the recorder must
        // hold the codes Status then NotificationPanel, in that order.
        Request request(Status);
        client.fIpcManager.sendMsg(&request);
        request.code = NotificationPanel;
        client.fIpcManager.sendMsg(&request);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.codes(), (QList<int> { Status, NotificationPanel }), 10000);
        TMyMessage reply;
        // The first recorded message is the Status reply; its password must be the baseline one.
        QVERIFY(recorder.message(0, reply));
        const StatusReply status = parseStatus(reply);
        QVERIFY(status.valid);
        QCOMPARE(status.agentPwd, BaselinePassword);

        // After stopSignals a Status request still goes out. Opening the probe and waiting on it
        // gives the server time to answer, and the recorder must still hold only the two earlier
        // replies.
        client.stopSignals();
        request.code = Status;
        client.fIpcManager.sendMsg(&request);
        SettingsPeer probe;
        QVERIFY(openPeer(probe));
        QVERIFY(nothingAnswered(probe)); // the server has had a round to answer meanwhile
        QCOMPARE(recorder.codes().size(), 2);
    }

    void statusReply()
    {
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        StatusReply status;
        // The baseline status: Internet-ID off, no control connection, no sessions, and both IDs
        // equal to the baseline ID.
        QVERIFY(askStatus(peer, status));
        QCOMPARE(status.agentPwd, BaselinePassword);
        QCOMPARE(status.internetId, BaselineInternetId);
        QCOMPARE(status.childInternetId, BaselineInternetId);
        QVERIFY(!status.enabled);
        QVERIFY(!status.connected);
        QVERIFY(!status.connecting);
        QVERIFY(status.sessionIds.isEmpty());

        // With Internet-ID on the status shows the live control connection.
        TMyMessage reply;
        QVERIFY(ask(peer, TurnOn, reply));
        // The TurnOn reply is not inspected here. The connection comes up asynchronously, so the
        // status is polled until it shows connected.
        QVERIFY(statusBecomes(peer, [](const StatusReply& aStatus) { return aStatus.connected; }));
        QVERIFY(askStatus(peer, status));
        QVERIFY(status.enabled);
        QVERIFY(!status.connecting);
        QCOMPARE(status.internetId, BaselineInternetId);
        QCOMPARE(status.childInternetId, BaselineInternetId);

        // The agent password is read from the file at every request; the Internet-ID from the manager.
        auto opt = options();
        opt->fSecurity.setAgentPwd(QStringLiteral("7777"));
        opt->fInternetId.internet_id = QStringLiteral("111111111110");
        // Both values are written to the file, but only the password shows in the next status; the
        // ID still comes from the manager.
        QVERIFY(opt->save(true));
        QVERIFY(askStatus(peer, status));
        QCOMPARE(status.agentPwd, QStringLiteral("7777"));
        QCOMPARE(status.internetId, BaselineInternetId);
    }

    void statusListsLiveSessionsOnly()
    {
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        QString first;
        QString second;
        QVERIFY(setup().openSession(first));
        QVERIFY(setup().openSession(second));
        StatusReply status;
        QVERIFY(askStatus(peer, status));
        // Each openSession yields an ID, and both must be listed, whatever their order.
        QCOMPARE(sorted(status.sessionIds), sorted({ first, second }));

        QVERIFY(setup().endSession(first));
        // Ending a session may show in the status only later, so the list is polled until only the
        // other session remains.
        QVERIFY(statusBecomes(peer, [&](const StatusReply& aStatus) { return aStatus.sessionIds == QStringList { second }; }));
        QVERIFY(setup().endSession(second));
        QVERIFY(statusBecomes(peer, [](const StatusReply& aStatus) { return aStatus.sessionIds.isEmpty(); }));
    }

    void internetIdSwitches_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("idBefore");
        QTest::addColumn<bool>("replied");
        QTest::addColumn<bool>("enabledAfter");
        QTest::addColumn<bool>("keepsId");
        // Columns: replied means a Done reply is expected; enabledAfter is the expected
        // use_internet_id; keepsId means the file's ID must stay idBefore. For example, TurnOff
        // with the baseline ID expects no reply, the switch off and the ID unchanged.
        QTest::newRow("40 replaces the ID") << int(NewInternetId) << BaselineInternetId << true << true << false;
        QTest::newRow("40 without an ID") << int(NewInternetId) << QString() << true << true << false;
        QTest::newRow("50 keeps the ID") << int(TurnOn) << BaselineInternetId << true << true << true;
        QTest::newRow("50 makes a missing ID") << int(TurnOn) << QString() << true << true << false;
        QTest::newRow("55 turns off silently") << int(TurnOff) << BaselineInternetId << false << false << true;
    }

    void internetIdSwitches()
    {
        QFETCH(int, code);
        QFETCH(QString, idBefore);
        QFETCH(bool, replied);
        QFETCH(bool, enabledAfter);
        QFETCH(bool, keepsId);
        {
            auto opt = options();
            opt->fInternetId.internet_id = idBefore;
            // The switch starts opposite to its expected value, so every row proves that the
            // request set it: TurnOn and NewInternetId rows start off, and the TurnOff row starts
            // on.
            opt->fInternetId.use_internet_id = !enabledAfter;
            QVERIFY(opt->save(true));
        }
        // Registrations already seen by the ID server, so that a later wait can require exactly
        // one more.
        const int registrations = setup().idServer().controls().size();
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        if (replied) {
            TMyMessage reply;
            QVERIFY(ask(peer, code, reply));
            QCOMPARE(reply.code, int(Done));
            // A Done reply carries no data.
            QVERIFY(reply.data.isEmpty());
        } else {
            // TurnOff is expected to be silent, so the request is sent without waiting for a
            // reply.
            peer.request(code);
            QVERIFY(nothingAnswered(peer));
        }

        auto opt = options();
        QCOMPARE(opt->fInternetId.use_internet_id, enabledAfter);
        if (keepsId)
            QCOMPARE(opt->fInternetId.internet_id, idBefore);
        else
            QVERIFY2(isInternetId(opt->fInternetId.internet_id) && opt->fInternetId.internet_id != idBefore,
                     qPrintable(opt->fInternetId.internet_id));
        // The rest of the file is untouched.
        QVERIFY(opt->fSecurity.pwd_hash == THostOptSecurity::makePasswordHash(BaselinePassword));
        QCOMPARE(opt->fInternetId.selected_server_id, BaselineServerId);
        QCOMPARE(opt->fGeneral.fNotificationPanel.notification_panel_x, PanelX);

        if (inProcess())
            QCOMPARE(TGlobalHost::fInternetIdManager.getActive(), enabledAfter);
        StatusReply status;
        QVERIFY(askStatus(peer, status));
        QCOMPARE(status.enabled, enabledAfter);
        QCOMPARE(status.internetId, opt->fInternetId.internet_id);
        // With Internet-ID off no control connection may run, and nothing more is checked for that
        // row.
        if (!enabledAfter) {
            QVERIFY(!status.connecting && !status.connected);
            return;
        }
        // The control connection was (re)started and registers under the file's ID.
        QVERIFY(statusBecomes(peer, [](const StatusReply& aStatus) { return aStatus.enabled && aStatus.connected; }));
        QVERIFY(setup().idServer().waitForControls(registrations + 1, ConnectMs));
        // The newest registration's version field must carry the file's ID, proving the restart
        // used the ID from the file.
        QVERIFY(setup().idServer().controls().last().version.contains(opt->fInternetId.internet_id.toUtf8()));
    }

    void setInternetIdReplacesPart_data()
    {
        QTest::addColumn<bool>("activeBefore");
        QTest::addColumn<bool>("useAfter");
        QTest::addColumn<bool>("activeAfter");
        // Rows: whether a control connection ran before, the part's use flag, and whether a
        // connection is expected afterwards. It runs afterwards only when it ran before and the
        // part turns use on; a stopped one is not started.
        QTest::newRow("stopped, part on: stays stopped") << false << true << false;
        QTest::newRow("stopped, part off") << false << false << false;
        QTest::newRow("running, part on: restarted") << true << true << true;
        QTest::newRow("running, part off: stays stopped") << true << false << false;
    }

    void setInternetIdReplacesPart()
    {
        QFETCH(bool, activeBefore);
        QFETCH(bool, useAfter);
        QFETCH(bool, activeAfter);
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        if (activeBefore) {
            TMyMessage reply;
            QVERIFY(ask(peer, TurnOn, reply));
            QVERIFY(statusBecomes(peer, controlRuns));
        }
        // The part replaces the server list with one entry, expected afterwards with the selected
        // server ID second-id.
        Request request(SetInternetId, internetIdDocument(useAfter, QStringLiteral("222333444556"), "second", 7));
        peer.send(request);
        TMyMessage reply;
        // The Done reply is read with next rather than ask, after a plain send.
        QVERIFY(peer.next(reply));
        QCOMPARE(reply.code, int(Done));

        auto opt = options();
        QCOMPARE(opt->fInternetId.internet_id, QStringLiteral("222333444556"));
        QCOMPARE(opt->fInternetId.use_internet_id, useAfter);
        QCOMPARE(opt->fInternetId.server_list.size(), 1);
        QCOMPARE(opt->fInternetId.server_list.first()->host_name, QStringLiteral("second"));
        QCOMPARE(opt->fInternetId.selected_server_id, QStringLiteral("second-id"));
        if (inProcess())
            QCOMPARE(TGlobalHost::fInternetIdManager.getActive(), activeAfter);
        StatusReply status;
        QVERIFY(askStatus(peer, status));
        QCOMPARE(controlRuns(status), activeAfter);
        QCOMPARE(status.enabled, useAfter);
        QCOMPARE(status.internetId, QStringLiteral("222333444556"));
    }

    // A request 60 that stops a running control connection waits its whole pause before the restart, also when
    // the window's next request arrives meanwhile; that request is answered after it.
    void setInternetIdHoldsWholeRestartPause()
    {
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        TMyMessage reply;
        QVERIFY(ask(peer, TurnOn, reply));
        QVERIFY(statusBecomes(peer, controlRuns));
        Request request(SetInternetId, internetIdDocument(true, BaselineInternetId, "second", 7));
        QElapsedTimer sent;
        sent.start();
        peer.send(request);
        // In a frame of its own, well inside the pause.
        QTest::qWait(TInternetIdSettingsServer::RestartPauseMs / 4);
        peer.request(Status);
        // Replies keep their order: Done comes first, no sooner than the whole pause after the
        // send, and the Status reply follows it.
        QVERIFY(peer.next(reply));
        QCOMPARE(reply.code, int(Done));
        QVERIFY2(sent.elapsed() >= TInternetIdSettingsServer::RestartPauseMs,
                 qPrintable(QString::number(sent.elapsed())));
        QVERIFY(peer.next(reply));
        QCOMPARE(reply.code, int(Status));
    }

    void setInternetIdRefusesBadPart_data()
    {
        QTest::addColumn<QByteArray>("request");
        // Four cases are well-formed SetInternetId requests whose data is bad: not XML, a record
        // of another kind, an unclosed element, or nothing. The last case is bytes that are not a
        // request at all.
        Request msg(SetInternetId, "<not xml");
        QByteArray notXml;
        msg.serialize(notXml);
        msg.data = "<?xml version='1.0'?><host_general version='70250'><port>1</port></host_general>";
        QByteArray otherRecord;
        msg.serialize(otherRecord);
        msg.data = "<host_internet_id_settings";
        QByteArray unclosed;
        msg.serialize(unclosed);
        msg.data.clear();
        QByteArray empty;
        msg.serialize(empty);
        QTest::newRow("data not XML") << notXml;
        QTest::newRow("data another record") << otherRecord;
        QTest::newRow("data an unclosed part") << unclosed;
        QTest::newRow("no data") << empty;
        QTest::newRow("request not XML") << QByteArray("garbage");
    }

    // A part that does not parse changes nothing and is not answered.
    void setInternetIdRefusesBadPart()
    {
        QFETCH(QByteArray, request);
        // The file's exact bytes, which must be non-empty for the comparison after the request to
        // mean anything.
        const QByteArray before = fileBytes(file());
        QVERIFY(!before.isEmpty());
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        // Sends the prepared bytes as they are, not a serialized Request.
        peer.send(SetInternetId, request);
        QVERIFY(nothingAnswered(peer));
        QCOMPARE(fileBytes(file()), before);
        if (inProcess())
            QCOMPARE(TGlobalHost::fInternetIdManager.getInternetId(), BaselineInternetId);
        StatusReply status;
        QVERIFY(askStatus(peer, status));
        QCOMPARE(status.internetId, BaselineInternetId);
    }

    void newPasswordKeepsHashAndKindConsistent()
    {
        {
            auto opt = options();
            // auth_kind is set to 0 before the request, so checkNewPassword starts from that kind;
            // the Internet-ID must be unchanged afterwards.
            opt->fSecurity.auth_kind = 0;
            QVERIFY(opt->save(true));
        }
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        checkNewPassword(peer, file());
        QCOMPARE(options()->fInternetId.internet_id, BaselineInternetId);
    }

    void notificationPanel()
    {
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        checkNotificationPanel(peer);
    }

    void internetIdSection_data()
    {
        QTest::addColumn<int>("documentCode");
        QTest::addColumn<qint64>("intParam");
        // Rows: the code the document declares and the integer parameter. The second row expects a
        // parameter other than 1 to be echoed; the third declares Status instead of the section.
        QTest::newRow("as the dialog sends it") << int(InternetIdSection) << qint64(1);
        QTest::newRow("other parameter echoed") << int(InternetIdSection) << qint64(-42);
        QTest::newRow("document says otherwise") << int(Status) << qint64(1);
    }

    void internetIdSection()
    {
        QFETCH(int, documentCode);
        QFETCH(qint64, intParam);
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        checkInternetIdSection(peer, file(), documentCode, intParam);
    }

    void unknownCodesIgnored_data()
    {
        QTest::addColumn<int>("code");
        QTest::newRow("0") << 0;
        // Done is a reply code, so as a request it has no handler, like the other codes listed.
        QTest::newRow("70") << int(Done);
        QTest::newRow("110") << 110;
        QTest::newRow("120") << 120;
        QTest::newRow("131") << 131;
        QTest::newRow("negative") << -20;
    }

    void unknownCodesIgnored()
    {
        QFETCH(int, code);
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        peer.request(code);
        QVERIFY(nothingAnswered(peer));
        // An unhandled code neither gets an answer nor ends the link.
        QVERIFY(peer.isUp());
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
        // Two peers change settings at once for ConcurrentRounds rounds against the same file.
        runConcurrentChanges(peers[0], peers[1], file(), ConcurrentRounds);
    }
};

int main(int argc, char** argv)
{
    // The program started here and this test share an IPC namespace of their own.
    qovtest::enterPrivateIpcNamespace(argc, argv);
    // The private namespace is entered first, before the application object exists and before any
    // test runs.
    QCoreApplication app(argc, argv);
    TestSettingsLink test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settings_link.moc"
