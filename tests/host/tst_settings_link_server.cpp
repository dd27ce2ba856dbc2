// The settings-link server and client inside this process, where only they can be seen: requests on an in-memory
// record, the endpoint's name and rights, links across a server's end, and the endpoint choice by markers. The
// requests on the options file run in tst_settings_link against this server and the host service alike.
#include <QtTest>

#include <QUuid>

#include "app_instance_thread.h"
#include "settings_setups.h"

using namespace qovtest::settingslink;
using qovtest::SettingsPeer;

namespace {
constexpr int MarkerValue = 70250;

// One single-instance marker of this test, kept until the object goes. It is made here, on the test's thread, as
// the roles make theirs, before its heartbeat thread starts: a marker thread that makes its own while this thread
// probes races with the probes over the lock behind the marker (tst_marker_churn), which is not what these cases
// are about.
class Marker
{
public:
    explicit Marker(const QString& aName)
        : fName(TAppInstanceThread::correctMutexName(aName))
        , fThread(fName, MarkerValue)
    {
        fMade = fThread.createMarker();
        fThread.start();
    }
    ~Marker()
    {
        fThread.requestStop();
        fThread.wait();
    }
    bool exists() const { return fMade && TAppInstanceThread::isMutexExists(fName); }

private:
    QString fName;
    TAppInstanceThread fThread;
    bool fMade = false;
};
} // namespace

class TestSettingsLinkServer : public QObject
{
    Q_OBJECT

private:
    TInternetIdSettingsServer& server() { return *fSetup.localServer(); }
    bool openPeer(SettingsPeer& aPeer) { return aPeer.open(fSetup.endpoint()); }

    InProcessSetup fSetup;

private slots:
    void initTestCase()
    {
        qputenv("USER", QUuid::createUuid().toString(QUuid::Id128).left(12).toLatin1());
        const QString error = fSetup.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void init() { QVERIFY(fSetup.reset()); }

    void cleanup() { fSetup.cleanup(); }

    void inMemoryOptionsLeaveFileAlone()
    {
        fSetup.stopServer();
        THostOpt record(fSetup.file());
        fillBaseline(record, 5650, fSetup.idServerPort(), false);
        record.fInternetId.internet_id = QStringLiteral("444555666778");
        QVERIFY(fSetup.startServer(&record));
        const QByteArray fileBefore = fileBytes(fSetup.file());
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

        QCOMPARE(fileBytes(fSetup.file()), fileBefore);
        fSetup.stopServer(); // before the record it works on
    }

    void listenNeedsFreeName()
    {
        TInternetIdSettingsServer unnamed(nullptr);
        QVERIFY(!unnamed.startListen());
        TInternetIdSettingsServer second(nullptr);
        second.fServerName = server().fServerName;
        QVERIFY(!second.startListen());
        SettingsPeer peer;
        QVERIFY(openPeer(peer));
        QVERIFY(nothingAnswered(peer));
    }

    void endpointIsPrivate()
    {
        const QString path = server().fIpcServer.fullServerName();
        QFileInfo info(path);
        QVERIFY(info.exists());
        const QFile::Permissions others = QFile::ReadOther | QFile::WriteOther | QFile::ExeOther | QFile::ReadGroup
                                          | QFile::WriteGroup | QFile::ExeGroup;
        QVERIFY2(!(info.permissions() & others), qPrintable(path));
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
        QVERIFY(client.connectIpc(server().fServerName));
        QVERIFY(nothingAnswered(peer));
        QTRY_COMPARE_WITH_TIMEOUT(server().fIpcManager.getActiveChannelCount(), 2, 10000);
        // The destructor ends both links and awaits their threads; the name is free again afterwards.
        const QString name = server().fServerName;
        fSetup.stopServer();
        QVERIFY(fSetup.startServer(nullptr, name));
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
