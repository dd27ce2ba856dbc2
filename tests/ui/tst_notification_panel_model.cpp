// The panel's model over real links in this process: the status from a settings server on a registry this test
// fills, the requests on the tray link to the host module's own handler, and where the panel goes on its screen.
#include <QtTest>

#include <QRandomGenerator>
#include <QSharedMemory>
#include <QTemporaryDir>
#include <QUuid>

#include <atomic>
#include <memory>

#include "app_instance_thread.h"
#include "global_host.h"
#include "host_module.h"
#include "host_session.h"
#include "host_tray_module.h"
#include "idserver_server.h"
#include "internet_id_manager.h"
#include "internet_id_settings_server.h"
#include "notification_panel_model.h"
#include "opt_base.h"
#include "settings_link.h"
#include "settings_peer.h"
#include "sockets_peer.h"
#include "tray_link_wire.h"
#include "tray_support.h"

using namespace qovtest::settingslink;
using Model = TNotificationPanelModel;

namespace {
constexpr int LinkMs = 10000;

// A screen mode as a screen channel registers it; the channel (here the test) owns it.
std::unique_ptr<THostSessionMode> addMode(THostSession& aSession, int aKind)
{
    auto mode = std::make_unique<THostSessionMode>();
    mode->mode = aKind;
    aSession.addSessionMode(*mode);
    return mode;
}

// A status document as the host's settings link writes it.
QByteArray statusDocument(bool aEnabled, bool aConnected, bool aConnecting, bool aFake, const QString& aId,
                          const QString& aPassword)
{
    THostSessionManager registry;
    registry.enabled = aEnabled;
    registry.connected = aConnected;
    registry.connecting = aConnecting;
    registry.fake_internet_id = aFake;
    registry.internetIdOptions.internet_id = aId;
    registry.agent_pwd = aPassword;
    QByteArray document;
    registry.serialize(document);
    return document;
}

// A marker segment whose heartbeat stands still, as a host service that stopped leaves it while it holds it.
std::unique_ptr<QSharedMemory> standingMarker(const QString& aName)
{
    auto memory = std::make_unique<QSharedMemory>(TAppInstanceThread::correctMutexName(aName));
    if (!memory->create(sizeof(TAppInstanceData)) || !memory->lock())
        return nullptr;
    auto* data = static_cast<TAppInstanceData*>(memory->data());
    data->size = sizeof(TAppInstanceData);
    data->value = TAppInstanceThread::InstanceValue;
    data->heartbeat = 4242;
    memory->unlock();
    return memory;
}

// Stopping the control connection waits for a handler on this (main) thread, which keeps running events.
void stopManager()
{
    std::unique_ptr<QThread> stopper(QThread::create([] { TGlobalHost::fInternetIdManager.stopIdConnection(); }));
    stopper->start();
    QTRY_VERIFY_WITH_TIMEOUT(stopper->isFinished(), 20000);
}
} // namespace

class TestNotificationPanelModel : public QObject
{
    Q_OBJECT

private:
    // A model on this test's tray link that talks to this test's settings server.
    std::unique_ptr<Model> startedModel()
    {
        auto model = std::make_unique<Model>(fLinks.tray().ipcManager());
        model->start(fLinks.settingsEndpoint());
        return model;
    }
    // Waits for the next status that the model applies.
    static bool nextStatus(Model& aModel)
    {
        QSignalSpy changed(&aModel, &Model::statusChanged);
        return changed.wait(LinkMs);
    }
    qovtest::PanelLinks fLinks { false };

private slots:
    void initTestCase() { QVERIFY2(fLinks.error().isEmpty(), qPrintable(fLinks.error())); }

    void init()
    {
        QVERIFY(fLinks.resetOptions());
        QVERIFY(fLinks.openTray());
    }

    void cleanup()
    {
        fLinks.closeTray();
        stopManager();
    }

    // Before any status the panel shows placeholders; the first status shows the host's ID, password and state.
    void showsHostStatus_data()
    {
        QTest::addColumn<bool>("useInternetId");
        QTest::addColumn<QString>("internetId");
        QTest::addColumn<QString>("shownId");
        QTest::addColumn<QString>("statusText");
        QTest::newRow("turned off") << false << BaselineInternetId << "987-654-321-098" << "Turned off";
        QTest::newRow("no ID") << false << QString() << QString() << "Not configured";
        QTest::newRow("on, no server") << true << BaselineInternetId << "987-654-321-098" << "Connection not available";
        QTest::newRow("nine digits") << false << "123456789" << "123-456-789" << "Turned off";
    }

    void showsHostStatus()
    {
        QFETCH(bool, useInternetId);
        QFETCH(QString, internetId);
        QFETCH(QString, shownId);
        QFETCH(QString, statusText);
        THostOptInternetId settings;
        settings.assign(loadOptions(fLinks.optionsFile())->fInternetId);
        settings.internet_id = internetId;
        settings.use_internet_id = useInternetId;
        TGlobalHost::fInternetIdManager.setSettings(settings);

        auto model = startedModel();
        QCOMPARE(model->internetIdText(), QStringLiteral("-"));
        QCOMPARE(model->passwordText(), QStringLiteral("-"));
        QCOMPARE(model->statusText(), QString());
        QCOMPARE(model->statusIconPath(), Model::TickIdlePath);
        QVERIFY(nextStatus(*model));
        QCOMPARE(model->internetIdText(), shownId);
        QCOMPARE(model->passwordText(), BaselinePassword);
        QCOMPARE(model->statusText(), statusText);
        QCOMPARE(model->statusIconPath(), Model::TickIdlePath);
        QCOMPARE(model->rowCount(), 0);
        QVERIFY(model->hasSettingsLink());
    }

    // The status icon and text for every combination of the connection flags.
    void statusFlags_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("connecting");
        QTest::addColumn<bool>("fake");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("text");
        QTest::newRow("connected and connecting") << true << true << true << false << Model::TickConnectedPath
                                                  << "Ready for connection";
        QTest::newRow("connected") << true << true << false << false << Model::TickConnectedPath << "Ready for connection";
        QTest::newRow("connecting") << true << false << true << false << Model::TickConnectingPath << "Connecting...";
        QTest::newRow("neither") << true << false << false << false << Model::TickIdlePath << "Connection not available";
        QTest::newRow("settings process's own") << true << true << false << true << Model::TickConnectedPath
                                                << "Connection not available";
    }

    void statusFlags()
    {
        QFETCH(bool, enabled);
        QFETCH(bool, connected);
        QFETCH(bool, connecting);
        QFETCH(bool, fake);
        QFETCH(QString, icon);
        QFETCH(QString, text);
        Model model(fLinks.tray().ipcManager());
        QVERIFY(model.applyStatus(statusDocument(enabled, connected, connecting, fake, BaselineInternetId, "1")));
        QCOMPARE(model.statusIconPath(), icon);
        QCOMPARE(model.statusText(), text);
    }

    // A live Internet-ID connection shows as ready with the green tick.
    void connectedThroughServer()
    {
        qovtest::IdServer idServer;
        const quint16 port = idServer.listen();
        QVERIFY(port != 0);
        QVERIFY(writeBaseline(fLinks.optionsFile(), 5650, port, true));
        TGlobalHost::fInternetIdManager.setSettings(loadOptions(fLinks.optionsFile())->fInternetId);
        TGlobalHost::fInternetIdManager.startIdConnection();
        auto model = startedModel();
        QTRY_COMPARE_WITH_TIMEOUT(model->statusIconPath(), Model::TickConnectedPath, 20000);
        QCOMPARE(model->statusText(), QStringLiteral("Ready for connection"));
    }

    // Sessions and the modes the panel shows, in the registry's order, with their texts.
    void sessionRows()
    {
        THostSession* direct = qovtest::addLiveSession(QStringLiteral("desk one"), QStringLiteral("::ffff:127.0.0.2"), true);
        THostSession* relayed = qovtest::addLiveSession(QStringLiteral("laptop"), QStringLiteral("10.0.0.9"), false);
        QVERIFY(direct && relayed);
        const auto first = addMode(*direct, THostSessionMode::ModeRemoteDesktop);
        const auto hidden = addMode(*direct, 0);
        const auto second = addMode(*direct, THostSessionMode::ModeRemoteDesktop);
        auto ended = qovtest::addLiveSession(QStringLiteral("gone"), QStringLiteral("1.2.3.4"), true);
        TGlobalHost::fSessionManager.deleteSession(ended->id, false);

        auto model = startedModel();
        QVERIFY(nextStatus(*model));
        const QList<Model::TRow>& rows = model->rows();
        QCOMPARE(rows.size(), 4);
        QCOMPARE(rows.at(0).kind, Model::RowSession);
        QCOMPARE(rows.at(0).id, direct->id);
        QCOMPARE(rows.at(0).text, QStringLiteral("desk one (::ffff:127.0.0.2)"));
        QCOMPARE(rows.at(0).iconPath, Model::SessionIconPath);
        for (int i : {1, 2}) {
            QCOMPARE(rows.at(i).kind, Model::RowMode);
            QCOMPARE(rows.at(i).text, QStringLiteral("Remote desktop"));
            QCOMPARE(rows.at(i).iconPath, Model::ModeIconPath);
        }
        QCOMPARE(rows.at(1).id, first->id);
        QCOMPARE(rows.at(2).id, second->id);
        QCOMPARE(rows.at(3).id, relayed->id);
        QCOMPARE(rows.at(3).text, QStringLiteral("laptop (Internet-ID)"));
        for (const auto& row : rows)
            QVERIFY(!row.closePressed);
        for (const auto* mode : {first.get(), hidden.get(), second.get()})
            direct->deleteSessionMode(mode->id);
    }

    // The same status twice changes nothing; a changed one is applied once.
    void unchangedStatusIgnored()
    {
        auto model = startedModel();
        QVERIFY(nextStatus(*model));
        QSignalSpy changed(model.get(), &Model::statusChanged);
        model->poll();
        model->poll();
        // A third request whose answer differs: once it is applied, the two before it have been handled.
        qovtest::addLiveSession(QStringLiteral("late"), QStringLiteral("127.0.0.1"), true);
        model->poll();
        QVERIFY(changed.wait(LinkMs));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(model->rowCount(), 1);
    }

    // A status whose data does not parse empties what the panel shows.
    void unreadableStatus()
    {
        Model model(fLinks.tray().ipcManager());
        QVERIFY(model.applyStatus(statusDocument(true, false, false, false, BaselineInternetId, "4321")));
        QCOMPARE(model.passwordText(), QStringLiteral("4321"));
        QVERIFY(model.applyStatus("<host_session_manager"));
        QCOMPARE(model.internetIdText(), QString());
        QCOMPARE(model.passwordText(), QString());
        QCOMPARE(model.statusText(), QStringLiteral("Not configured"));
        QCOMPARE(model.rowCount(), 0);
        QVERIFY(!model.applyStatus("<host_session_manager"));
    }

    // Ending a session and closing a mode reach the host module, which acts on them; the next status shows it.
    void endSessionAndCloseMode()
    {
        THostSession* session = qovtest::addLiveSession(QStringLiteral("desk"), QStringLiteral("127.0.0.1"), true);
        THostSession* other = qovtest::addLiveSession(QStringLiteral("other"), QStringLiteral("127.0.0.1"), true);
        const auto mode = addMode(*session, THostSessionMode::ModeRemoteDesktop);
        const auto otherMode = addMode(*other, THostSessionMode::ModeRemoteDesktop);
        QVERIFY(fLinks.openHostLink(qovtest::PanelLinks::THostEnd::HostModule));
        auto model = startedModel();
        QVERIFY(nextStatus(*model));
        QCOMPARE(model->rowCount(), 4);

        QVERIFY(model->closeMode(mode->id));
        QVERIFY(model->rows().at(1).closePressed);
        QTRY_VERIFY_WITH_TIMEOUT(mode->closed.load(), LinkMs);
        QVERIFY(!otherMode->closed);
        QVERIFY(!session->isDeleted());

        QVERIFY(model->endSession(other->id));
        QVERIFY(model->rows().at(2).closePressed);
        QTRY_VERIFY_WITH_TIMEOUT(other->isDeleted(), LinkMs);
        QVERIFY(otherMode->closed);
        QVERIFY(nextStatus(*model));
        QCOMPARE(model->rowCount(), 2);
        QCOMPARE(model->rows().at(0).id, session->id);
        QVERIFY(!model->rows().at(0).closePressed);
        QCOMPARE(fLinks.hostLink().codes(), (QList<int>{TrayLinkWire::CodeCloseMode, TrayLinkWire::CodeEndSession}));
        session->deleteSessionMode(mode->id);
        other->deleteSessionMode(otherMode->id);
    }

    // Quit goes out as a bare code 10 on every tray link (the host module would quit this test: recorders only).
    void quitRequest()
    {
        qovtest::TrayHostLink first(fLinks.trayEndpoint());
        qovtest::TrayHostLink second(fLinks.trayEndpoint());
        QTRY_COMPARE_WITH_TIMEOUT(fLinks.tray().ipcManager().getActiveChannelCount(), 2, LinkMs);
        Model model(fLinks.tray().ipcManager());
        QVERIFY(model.requestQuit());
        for (auto* link : {&first, &second}) {
            TMyMessage quit;
            QVERIFY(link->takeMessage(TrayLinkWire::CodeQuit, quit, LinkMs));
            QVERIFY(quit.string_param.isEmpty());
            QVERIFY(quit.data.isEmpty());
            QCOMPARE(link->codes(), QList<int>());
        }
    }

    // Without a tray link nothing the model asks of the host is reported as done.
    void noTrayLink()
    {
        THostSession* session = qovtest::addLiveSession(QStringLiteral("desk"), QStringLiteral("127.0.0.1"), true);
        auto model = startedModel();
        QVERIFY(nextStatus(*model));
        QVERIFY(!model->hasTrayLink());
        QVERIFY(!model->requestQuit());
        QVERIFY(!model->endSession(session->id));
        QVERIFY(!session->isDeleted());
    }

    // A new password greys its control at once; the next status shows the host's new password and frees it.
    void newPassword()
    {
        auto model = startedModel();
        QVERIFY(nextStatus(*model));
        QCOMPARE(model->passwordText(), BaselinePassword);
        model->requestNewPassword();
        QVERIFY(!model->newPasswordEnabled());
        QVERIFY(nextStatus(*model));
        QVERIFY(model->newPasswordEnabled());
        const QString password = loadOptions(fLinks.optionsFile())->fSecurity.agentPwd();
        QVERIFY(password != BaselinePassword);
        QCOMPARE(model->passwordText(), password);
    }

    // With no host marker there is no link: the placeholders stay and polls go nowhere.
    void noHostFound()
    {
        Model model(fLinks.tray().ipcManager());
        model.start();
        QSignalSpy changed(&model, &Model::statusChanged);
        QVERIFY(!changed.wait(Model::FirstPollDelay + Model::PollInterval + 500));
        QVERIFY(!model.hasSettingsLink());
        QCOMPARE(model.internetIdText(), QStringLiteral("-"));
    }

    // Whether a host service is alive, told by its markers: this user's or the machine-wide one with a moving
    // heartbeat; a segment whose heartbeat stands still (its owner stopped) is none. Asked twice while checking,
    // the model answers once.
    void hostServiceCheck_data()
    {
        QTest::addColumn<QString>("marker");
        QTest::addColumn<bool>("stopped");
        QTest::addColumn<bool>("alive");
        QTest::newRow("none") << QString() << false << false;
        QTest::newRow("this user's host") << TAppInstanceThread::Mutex_QOV_User_Agent << false << true;
        QTest::newRow("machine-wide host") << TAppInstanceThread::Mutex_QOV_Global_Host_Agent << false << true;
        QTest::newRow("stopped host") << TAppInstanceThread::Mutex_QOV_User_Agent << true << false;
    }

    void hostServiceCheck()
    {
        QFETCH(QString, marker);
        QFETCH(bool, stopped);
        QFETCH(bool, alive);
        const QString name = marker == TAppInstanceThread::Mutex_QOV_User_Agent
            ? marker + TAppInstanceThread::getCurrentUserName()
            : marker;
        std::unique_ptr<qovtest::HeldMarker> held;
        std::unique_ptr<QSharedMemory> standing;
        if (stopped) {
            standing = standingMarker(name);
            QVERIFY(standing);
        } else if (!marker.isEmpty()) {
            held = std::make_unique<qovtest::HeldMarker>(name);
            QVERIFY(held->isHeld());
            // Each probe of a live marker takes up to a heartbeat, so it is asked once a round.
            QVERIFY(QTest::qWaitFor(
                [&] {
                    return TAppInstanceThread::isMutexAlive(TAppInstanceThread::correctMutexName(name),
                                                            THostServiceProbe::ProbeTimeout);
                },
                LinkMs));
        }
        Model model(fLinks.tray().ipcManager());
        QSignalSpy checked(&model, &Model::hostServiceChecked);
        model.checkHostService();
        QVERIFY(model.isCheckingHostService());
        model.checkHostService();
        QVERIFY(checked.wait(LinkMs));
        QCOMPARE(checked.count(), 1);
        QCOMPARE(checked.at(0).at(0).toBool(), alive);
        QVERIFY(!model.isCheckingHostService());
        QVERIFY(!checked.wait(500));
    }

    // A model that goes while it checks stops and awaits its probe, and nothing reaches it afterwards.
    void modelGoesWhileChecking()
    {
        const auto standing =
            standingMarker(TAppInstanceThread::Mutex_QOV_User_Agent + TAppInstanceThread::getCurrentUserName());
        QVERIFY(standing);
        auto model = std::make_unique<Model>(fLinks.tray().ipcManager());
        QSignalSpy checked(model.get(), &Model::hostServiceChecked);
        model->checkHostService();
        QVERIFY(model->isCheckingHostService());
        model.reset();
        QCoreApplication::processEvents();
        QCOMPARE(checked.count(), 0);
    }

    // A reply never waits for the GUI thread: it is handed over while this thread is busy, and the model can then
    // go while the reply is still queued for it.
    void handOverNeverWaits()
    {
        auto model = startedModel();
        QVERIFY(nextStatus(*model));
        std::atomic<int> delivered { 0 };
        QObject::connect(&model->settingsClient(), &TInternetIdSettingsClient::processXmlMsg, model.get(),
                         [&delivered](TIpcChannel&, int, QByteArray&) { ++delivered; }, Qt::DirectConnection);
        model->poll();
        // This thread runs no events until the link's thread has gone past the hand-over.
        QDeadlineTimer deadline(LinkMs);
        while (delivered.load() == 0 && !deadline.hasExpired())
            QThread::msleep(10);
        QCOMPARE(delivered.load(), 1);
        // The reply is still queued for the model when it goes; it must go with it.
        model.reset();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    void placementCentred_data()
    {
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QPoint>("expected");
        QTest::newRow("even") << QRect(0, 0, 1920, 1080) << QSize(280, 330) << QPoint(820, 375);
        QTest::newRow("odd size") << QRect(0, 0, 1920, 1080) << QSize(279, 331) << QPoint(820, 374);
        QTest::newRow("offset area") << QRect(1920, 32, 1280, 1000) << QSize(100, 100) << QPoint(2510, 482);
    }

    void placementCentred()
    {
        QFETCH(QRect, area);
        QFETCH(QSize, size);
        QFETCH(QPoint, expected);
        QCOMPARE(TPanelPlacement::centred(area, size), expected);
    }

    // Snapping of a drag: A is 0..1919 by 0..1079; the panel is 300 by 200.
    void placementDragged_data()
    {
        QTest::addColumn<QPoint>("pos");
        QTest::addColumn<QPoint>("delta");
        QTest::addColumn<QPoint>("expected");
        // Right edge at 1905 after the move: 14 from 1919, snaps; left edge at A.right - width.
        QTest::newRow("right, 14 inside") << QPoint(1500, 100) << QPoint(106, 0) << QPoint(1619, 100);
        QTest::newRow("right, 15 inside") << QPoint(1500, 100) << QPoint(105, 0) << QPoint(1605, 100);
        QTest::newRow("right, 14 beyond") << QPoint(1500, 100) << QPoint(134, 0) << QPoint(1619, 100);
        QTest::newRow("right, 15 beyond") << QPoint(1500, 100) << QPoint(135, 0) << QPoint(1635, 100);
        QTest::newRow("right and bottom") << QPoint(1500, 800) << QPoint(106, 70) << QPoint(1619, 879);
        QTest::newRow("bottom only never snaps") << QPoint(500, 800) << QPoint(10, 70) << QPoint(510, 870);
        QTest::newRow("plain move") << QPoint(500, 300) << QPoint(-40, 25) << QPoint(460, 325);
    }

    void placementDragged()
    {
        QFETCH(QPoint, pos);
        QFETCH(QPoint, delta);
        QFETCH(QPoint, expected);
        const QRect area(0, 0, 1920, 1080);
        QCOMPARE(TPanelPlacement::dragged(area, QRect(pos, QSize(300, 200)), pos, delta), expected);
    }

    void placementTab_data()
    {
        QTest::addColumn<bool>("multiScreen");
        QTest::addColumn<int>("expected");
        QTest::newRow("one screen: last column on the edge") << false << 1890;
        QTest::newRow("several screens: one column further left") << true << 1889;
    }

    void placementTab()
    {
        QFETCH(bool, multiScreen);
        QFETCH(int, expected);
        QCOMPARE(TPanelPlacement::tabLeft(QRect(0, 0, 1920, 1080), 30, multiScreen), expected);
    }
};

QOV_PRIVATE_IPC_TEST_MAIN(TestNotificationPanelModel)

#include "tst_notification_panel_model.moc"
