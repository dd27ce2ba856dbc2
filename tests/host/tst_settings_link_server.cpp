// The settings-link server and client inside this process: every request on the options file and on an
// in-memory record, the effect on the Internet-ID manager, the client's link, and the endpoint choice by markers.
#include <QtTest>

#include <QTemporaryDir>
#include <QUuid>

#include <atomic>
#include <memory>
#include <thread>

#include "app_instance_thread.h"
#include "global_host.h"
#include "host_session.h"
#include "internet_id_manager.h"
#include "internet_id_settings_client.h"
#include "internet_id_settings_server.h"
#include "opt_base.h"
#include "settings_client_recorder.h"
#include "settings_link.h"
#include "settings_peer.h"
#include "sockets_peer.h"

using namespace qovtest::settingslink;
using qovtest::SettingsPeer;

namespace {
constexpr int MarkerValue = 70250;
constexpr int ConcurrentRounds = 25;

// Stopping the control connection waits for the manager's main-thread handler: run it on a worker while this
// (main) thread keeps delivering events.
void stopManager()
{
    std::atomic<bool> done { false };
    std::thread worker([&done] {
        TGlobalHost::fInternetIdManager.stopIdConnection();
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 20000);
    worker.join();
}

// One single-instance marker of this test, kept until the object goes.
class Marker
{
public:
    explicit Marker(const QString& aName)
        : fName(TAppInstanceThread::correctMutexName(aName))
        , fThread(fName, MarkerValue)
    {
        fThread.start();
    }
    ~Marker()
    {
        fThread.requestInterruption();
        fThread.wait();
    }
    bool exists() const { return TAppInstanceThread::isMutexExists(fName); }

private:
    QString fName;
    TAppInstanceThread fThread;
};
} // namespace

class TestSettingsLinkServer : public QObject
{
    Q_OBJECT

private:
    // A server on the options file (aOpt null) or on aOpt, listening on a name of its own.
    bool startServer(THostOpt* aOpt = nullptr)
    {
        fServer = std::make_unique<TInternetIdSettingsServer>(aOpt);
        fServer->fServerName = qovtest::uniqueEndpoint(QStringLiteral("settings"));
        return fServer->startListen();
    }
    bool openPeer(SettingsPeer& aPeer) { return aPeer.open(fServer->fServerName); }
    bool openPeers(SettingsPeer (&aPeers)[2]) { return openPeer(aPeers[0]) && openPeer(aPeers[1]); }

    QTemporaryDir fDir;
    QString fFile;
    quint16 fIdServerPort = 0;
    std::unique_ptr<TInternetIdSettingsServer> fServer;

private slots:
    void initTestCase()
    {
        QVERIFY(fDir.isValid());
        qputenv("USER", QUuid::createUuid().toString(QUuid::Id128).left(12).toLatin1());
        TGlobalHost::fIsAgent = true;
        fFile = fDir.filePath(THostOpt::OptionsFileName);
        TOptBase::fDefaultFileName = fFile;
        fIdServerPort = closedPort();
    }

    void init()
    {
        QVERIFY(writeBaseline(fFile, 5650, fIdServerPort, false));
        TGlobalHost::fInternetIdManager.setSettings(loadOptions(fFile)->fInternetId);
        QVERIFY(startServer());
    }

    void cleanup()
    {
        fServer.reset();
        stopManager();
        TGlobalHost::fSessionManager.clearSessions();
    }

    void statusShowsLiveSessionsAndInternetId()
    {
        auto live = std::make_unique<THostSession>();
        live->id = QStringLiteral("live-session");
        QVERIFY(TGlobalHost::fSessionManager.addSession(*live.release()));
        auto ended = std::make_unique<THostSession>();
        ended->id = QStringLiteral("ended-session");
        QVERIFY(TGlobalHost::fSessionManager.addSession(*ended.release()));
        TGlobalHost::fSessionManager.deleteSession(QStringLiteral("ended-session"), false);

        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        StatusReply status;
        QVERIFY(askStatus(peer, status));
        QCOMPARE(status.sessionIds, QStringList { QStringLiteral("live-session") });
        QCOMPARE(status.agentPwd, BaselinePassword);
        QCOMPARE(status.internetId, BaselineInternetId);
        QCOMPARE(status.childInternetId, BaselineInternetId);
        QVERIFY(!status.enabled);
        QVERIFY(!status.connected);
        QVERIFY(!status.connecting);

        // The agent password is read from the file at every request; the Internet-ID from the manager.
        auto opt = loadOptions(fFile);
        opt->fSecurity.setAgentPwd(QStringLiteral("7777"));
        opt->fInternetId.internet_id = QStringLiteral("111111111110");
        QVERIFY(opt->save(true));
        QVERIFY(askStatus(peer, status));
        QCOMPARE(status.agentPwd, QStringLiteral("7777"));
        QCOMPARE(status.internetId, BaselineInternetId);
    }

    void internetIdSwitches_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("idBefore");
        QTest::addColumn<bool>("replied");
        QTest::addColumn<bool>("enabledAfter");
        QTest::addColumn<bool>("keepsId");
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
            auto opt = loadOptions(fFile);
            opt->fInternetId.internet_id = idBefore;
            opt->fInternetId.use_internet_id = !enabledAfter;
            QVERIFY(opt->save(true));
        }
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        if (replied) {
            TMyMessage reply;
            QVERIFY(ask(peer, code, reply));
            QCOMPARE(reply.code, int(Done));
            QVERIFY(reply.data.isEmpty());
        } else {
            peer.request(code);
            QVERIFY(nothingAnswered(peer));
        }

        auto opt = loadOptions(fFile);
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

        QCOMPARE(TGlobalHost::fInternetIdManager.getActive(), enabledAfter);
        StatusReply status;
        QVERIFY(askStatus(peer, status));
        QCOMPARE(status.enabled, enabledAfter);
        QCOMPARE(status.internetId, opt->fInternetId.internet_id);
    }

    void setInternetIdReplacesPart_data()
    {
        QTest::addColumn<bool>("activeBefore");
        QTest::addColumn<bool>("useAfter");
        QTest::addColumn<bool>("activeAfter");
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
            QVERIFY(TGlobalHost::fInternetIdManager.getActive());
        }
        Request request(SetInternetId, internetIdDocument(useAfter, QStringLiteral("222333444556"), "second", 7));
        peer.send(request);
        TMyMessage reply;
        QVERIFY(peer.next(reply));
        QCOMPARE(reply.code, int(Done));

        auto opt = loadOptions(fFile);
        QCOMPARE(opt->fInternetId.internet_id, QStringLiteral("222333444556"));
        QCOMPARE(opt->fInternetId.use_internet_id, useAfter);
        QCOMPARE(opt->fInternetId.server_list.size(), 1);
        QCOMPARE(opt->fInternetId.server_list.first()->host_name, QStringLiteral("second"));
        QCOMPARE(opt->fInternetId.selected_server_id, QStringLiteral("second-id"));
        QCOMPARE(TGlobalHost::fInternetIdManager.getActive(), activeAfter);
        QCOMPARE(TGlobalHost::fInternetIdManager.getEnabled(), useAfter);
        QCOMPARE(TGlobalHost::fInternetIdManager.getInternetId(), QStringLiteral("222333444556"));
    }

    void setInternetIdRefusesBadPart_data()
    {
        QTest::addColumn<QByteArray>("request");
        Request msg(SetInternetId, "<not xml");
        QByteArray notXml;
        msg.serialize(notXml);
        msg.data = "<?xml version='1.0'?><host_general version='70250'><port>1</port></host_general>";
        QByteArray otherRecord;
        msg.serialize(otherRecord);
        msg.data.clear();
        QByteArray empty;
        msg.serialize(empty);
        QTest::newRow("data not XML") << notXml;
        QTest::newRow("data another record") << otherRecord;
        QTest::newRow("no data") << empty;
        QTest::newRow("request not XML") << QByteArray("garbage");
    }

    void setInternetIdRefusesBadPart()
    {
        QFETCH(QByteArray, request);
        const QByteArray before = fileBytes(fFile);
        QVERIFY(!before.isEmpty());
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        peer.send(SetInternetId, request);
        QVERIFY(nothingAnswered(peer));
        QCOMPARE(fileBytes(fFile), before);
        QCOMPARE(TGlobalHost::fInternetIdManager.getInternetId(), BaselineInternetId);
    }

    void newPasswordKeepsHashAndKindConsistent()
    {
        {
            auto opt = loadOptions(fFile);
            opt->fSecurity.auth_kind = 0;
            QVERIFY(opt->save(true));
        }
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        checkNewPassword(peer, fFile);
        QCOMPARE(loadOptions(fFile)->fInternetId.internet_id, BaselineInternetId);
    }

    void notificationPanelReply()
    {
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        checkNotificationPanel(peer);
    }

    void internetIdSection_data()
    {
        QTest::addColumn<int>("documentCode");
        QTest::addColumn<qint64>("intParam");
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
        checkInternetIdSection(peer, fFile, documentCode, intParam);
    }

    void unknownCodesIgnored_data()
    {
        QTest::addColumn<int>("code");
        QTest::newRow("0") << 0;
        QTest::newRow("70") << int(Done);
        QTest::newRow("120") << 120;
        QTest::newRow("negative") << -20;
    }

    void unknownCodesIgnored()
    {
        QFETCH(int, code);
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        peer.request(code);
        QVERIFY(nothingAnswered(peer));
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
        runConcurrentChanges(peers[0], peers[1], fFile, ConcurrentRounds);
    }

    void inMemoryOptionsLeaveFileAlone()
    {
        fServer.reset();
        THostOpt record(fFile);
        fillBaseline(record, 5650, fIdServerPort, false);
        record.fInternetId.internet_id = QStringLiteral("444555666778");
        QVERIFY(startServer(&record));
        const QByteArray fileBefore = fileBytes(fFile);
        QVERIFY(!fileBefore.isEmpty());
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        TMyMessage reply;
        QVERIFY(ask(peer, NewPassword, reply));
        QCOMPARE(reply.code, int(Done));
        QVERIFY(passwordConsistent(record));
        QVERIFY(ask(peer, InternetIdSection, reply));
        THostOptInternetId part;
        part.unSerialize(reply.data);
        QCOMPARE(part.internet_id, QStringLiteral("444555666778"));
        Request request(SetInternetId, internetIdDocument(true, QStringLiteral("222333444556"), "memo", 9));
        peer.send(request);
        QVERIFY(peer.next(reply));
        QCOMPARE(reply.code, int(Done));
        QCOMPARE(record.fInternetId.internet_id, QStringLiteral("222333444556"));
        QCOMPARE(record.fInternetId.server_list.first()->host_name, QStringLiteral("memo"));

        QCOMPARE(fileBytes(fFile), fileBefore);
        fServer.reset(); // before the record it works on
    }

    void listenNeedsFreeName()
    {
        TInternetIdSettingsServer unnamed(nullptr);
        QVERIFY(!unnamed.startListen());
        TInternetIdSettingsServer second(nullptr);
        second.fServerName = fServer->fServerName;
        QVERIFY(!second.startListen());
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        QVERIFY(nothingAnswered(peer));
    }

    void endpointIsPrivate()
    {
        const QString path = fServer->fIpcServer.fullServerName();
        QFileInfo info(path);
        QVERIFY(info.exists());
        const QFile::Permissions others = QFile::ReadOther | QFile::WriteOther | QFile::ExeOther | QFile::ReadGroup
                                          | QFile::WriteGroup | QFile::ExeGroup;
        QVERIFY2(!(info.permissions() & others), qPrintable(path));
    }

    void clientRelaysReplies()
    {
        TInternetIdSettingsClient client;
        qovtest::SettingsClientRecorder recorder(client);
        QVERIFY(client.connectIpc(fServer->fServerName));
        QCOMPARE(client.fIpcName, fServer->fServerName);
        QVERIFY(!client.connectIpc()); // one link at a time
        Request request(Status);
        client.fIpcManager.sendMsg(&request);
        request.code = NotificationPanel;
        client.fIpcManager.sendMsg(&request);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.codes(), (QList<int> { Status, NotificationPanel }), 10000);
        TMyMessage reply;
        QVERIFY(recorder.message(0, reply));
        QCOMPARE(parseStatus(reply).agentPwd, BaselinePassword);

        // Once the window stops the signals nothing more reaches it.
        client.stopSignals();
        request.code = Status;
        client.fIpcManager.sendMsg(&request);
        SettingsPeer probe;
        QVERIFY(openPeer(probe));
        QVERIFY(nothingAnswered(probe)); // the server has had a round to answer meanwhile
        QCOMPARE(recorder.codes().size(), 2);
    }

    void clientWithoutServer()
    {
        TInternetIdSettingsClient client;
        QVERIFY(!client.connectIpc());
        QVERIFY(client.connectIpc(qovtest::uniqueEndpoint(QStringLiteral("nobody"))));
        QTRY_COMPARE_WITH_TIMEOUT(client.fIpcManager.getActiveChannelCount(), 0, 10000);
    }

    void serverGoesWithLinksOpen()
    {
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        TInternetIdSettingsClient client;
        QVERIFY(client.connectIpc(fServer->fServerName));
        QVERIFY(nothingAnswered(peer));
        QTRY_COMPARE_WITH_TIMEOUT(fServer->fIpcManager.getActiveChannelCount(), 2, 10000);
        // The destructor ends both links and awaits their threads; the name is free again afterwards.
        const QString name = fServer->fServerName;
        fServer.reset();
        fServer = std::make_unique<TInternetIdSettingsServer>(nullptr);
        fServer->fServerName = name;
        QVERIFY(fServer->startListen());
        SettingsPeer again;
        QVERIFY(openPeer(again));
        QVERIFY(nothingAnswered(again));
    }

    void findHostIpc_data()
    {
        QTest::addColumn<bool>("userHost");
        QTest::addColumn<bool>("machineHost");
        QTest::addColumn<bool>("settingsProcess");
        QTest::addColumn<QString>("expected");
        const QString user = QString::fromLocal8Bit(qgetenv("USER"));
        const QString hostEndpoint = QStringLiteral("qov_ipc_user_agent_") + user;
        const QString settingsEndpoint = QStringLiteral("qov_ipc_config_settings_") + user;
        const QString nobody = QStringLiteral("qov_ipc_config_");
        QTest::newRow("none") << false << false << false << QString();
        QTest::newRow("settings process") << false << false << true << settingsEndpoint;
        QTest::newRow("machine host") << false << true << false << nobody;
        QTest::newRow("machine host and settings") << false << true << true << nobody;
        QTest::newRow("user host") << true << false << false << hostEndpoint;
        QTest::newRow("user host and settings") << true << false << true << hostEndpoint;
        QTest::newRow("user and machine host") << true << true << false << hostEndpoint;
        QTest::newRow("all three") << true << true << true << hostEndpoint;
    }

    void findHostIpc()
    {
        QFETCH(bool, userHost);
        QFETCH(bool, machineHost);
        QFETCH(bool, settingsProcess);
        QFETCH(QString, expected);
        const QString user = TAppInstanceThread::getCurrentUserName();
        std::unique_ptr<Marker> markers[3];
        if (userHost)
            markers[0] = std::make_unique<Marker>(TAppInstanceThread::Mutex_QOV_User_Agent + user);
        if (machineHost)
            markers[1] = std::make_unique<Marker>(TAppInstanceThread::Mutex_QOV_Global_Host_Agent);
        if (settingsProcess)
            markers[2] = std::make_unique<Marker>(TAppInstanceThread::Mutex_QOV_User_Config + user);
        for (const auto& marker : markers) {
            if (marker)
                QTRY_VERIFY_WITH_TIMEOUT(marker->exists(), 5000);
        }
        QCOMPARE(TInternetIdSettingsClient::findHostIpc(), expected);
    }

    void findHostIpcDropsSpaces()
    {
        const QByteArray user = qgetenv("USER");
        qputenv("USER", "two words");
        Marker marker(TAppInstanceThread::Mutex_QOV_User_Config + QStringLiteral("two words"));
        QTRY_VERIFY_WITH_TIMEOUT(marker.exists(), 5000);
        QCOMPARE(TInternetIdSettingsClient::findHostIpc(), QStringLiteral("qov_ipc_config_settings_twowords"));
        qputenv("USER", user);
    }
};

int main(int argc, char** argv)
{
    // Markers of this test meet no other process's markers.
    qovtest::enterPrivateIpcNamespace(argc, argv);
    QCoreApplication app(argc, argv);
    TestSettingsLinkServer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settings_link_server.moc"
