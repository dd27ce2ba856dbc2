// The host service: options and identity at start, the viewer listener, session expiry and the tray link.
#include "host_module.h"

#include "app_instance_thread.h"
#include "common_utils.h"
#include "global_const.h"
#include "global_host.h"
#include "host_opt.h"
#include "host_session_manager.h"
#include "internet_id_manager.h"
#include "internet_id_settings_server.h"
#include "ipc_channel.h"
#include "my_message.h"
#include "my_openssl_rsa.h"
#include "tcp_server.h"
#include "tick_count.h"
#include "tray_link_wire.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHostAddress>
#include <QMutexLocker>

namespace {

constexpr int ConnectionStopTimeout = 20000;

const QString TrayEchoSuffix = QStringLiteral(" xxx!");

} // namespace

THostModule::THostModule(QObject* aParent)
    : QObject(aParent)
{
    fQuitTimer.setSingleShot(true);
    fQuitTimer.setInterval(QuitDelay);
    connect(&fQuitTimer, &QTimer::timeout, qApp, &QCoreApplication::quit);
}

THostModule::~THostModule()
{
    shutdown();
}

void THostModule::init()
{
    TGlobalHost::locateOptionsFile();
    fInternetIdSettingsServer = std::make_unique<TInternetIdSettingsServer>(nullptr);

    fCheckIpTimer.setInterval(CheckIpInterval);
    connect(&fCheckIpTimer, &QTimer::timeout, this, &THostModule::checkIpTimerHandler);
    fCheckIpTimer.start();
    fSessionExpireTimer.setInterval(SessionExpireInterval);
    fSessionExpireTimer.start();
    connect(&fSessionExpireTimer, &QTimer::timeout, this, &THostModule::sessionExpireTimerHandler);

    bool useInternetId = false;
    {
        THostOpt options;
        options.load();
        if (TGlobalHost::fIsAgent && !options.fInternetId.use_internet_id) {
            options.fInternetId.internet_id = TCommonUtils::generateInternetId(QString());
            options.fInternetId.use_internet_id = true;
            if (options.fSecurity.pwd_hash.isEmpty())
                options.fSecurity.setNewAgentPassword();
            options.save(true);
        }
        TGlobalHost::fInternetIdManager.setSettings(options.fInternetId);
        useInternetId = options.fInternetId.use_internet_id;
    }
    // The identity comes before anything that lets a viewer in: a logon without it fails its handshake.
    checkCertificate();
    // A relayed viewer runs the same road as a direct one, on its work connection's thread.
    TGlobalHost::fInternetIdManager.setRoad(&fRoad);
    if (useInternetId)
        TGlobalHost::fInternetIdManager.startIdConnection();

    initTcpServers();
    initIPC();
    startTrayModule();
}

void THostModule::initTcpServers()
{
    for (TTcpServer* server : qAsConst(fTcpServers))
        delete server;
    fTcpServers.clear();

    THostOpt options;
    options.load();
    const quint16 port = options.fGeneral.listenPort();
    auto* server = new TTcpServer(fRoad, this);
    // The host runs on without its port (relayed viewers still reach it), but says so.
    if (!server->listen(QHostAddress::Any, port))
        qDebug().noquote() << QStringLiteral("Warning! Cannot listen on port %1: %2").arg(port).arg(server->errorString());
    fTcpServers.append(server);
}

void THostModule::initIPC()
{
    connect(&fTrayIpcManager, &TIpcManager::process, &fTrayIpcManager, &TIpcManager::defProcessXmlMsgClient,
            Qt::DirectConnection);
    connect(&fTrayIpcManager, &TIpcManager::processXmlMsg, this, &THostModule::processXmlMsgTray,
            Qt::DirectConnection);

    if (fInternetIdSettingsServer) {
        fInternetIdSettingsServer->fServerName = TAppInstanceThread::correctMutexName(
            TAppInstanceThread::Ipc_QOV_User_Agent + TAppInstanceThread::getCurrentUserName());
        // Without it the host runs on; the windows then find no link.
        if (!fInternetIdSettingsServer->startListen())
            qDebug() << "Error fInternetIdSettingsServer startListen";
    }
}

void THostModule::checkCertificate()
{
    // Settings requests must never save over the new identity.
    QMutexLocker lock(&TInternetIdSettingsServer::optionsChangeLock());
    THostOpt options;
    options.load();
    if (TMyOpenSSLRSA::checkCertificateAndPrivateKey(options.fCertificate.certificate,
                                                     options.fCertificate.private_key))
        return;
    QByteArray certificate;
    QByteArray privateKey;
    if (!TMyOpenSSLRSA::generateCertificate(certificate, privateKey, GlobalConst::ProductName,
                                            GlobalConst::ProductName))
        return;
    options.fCertificate.certificate = certificate;
    options.fCertificate.private_key = privateKey;
    options.save(true);
}

void THostModule::startTrayModule()
{
    fTraySupervisor.start();
}

void THostModule::disconnectChannelHandler(TIpcChannel& aChannel)
{
    fTrayIpcManager.removeChannel(&aChannel);
}

void THostModule::processXmlMsgTray(TIpcChannel& aChannel, int aMsgCode, QByteArray& aMsgData)
{
    switch (aMsgCode) {
    case TrayLinkWire::CodeTitle: {
        TMyMessage message;
        message.unSerialize(aMsgData);
        message.string_param += TrayEchoSuffix;
        aChannel.sendMsg(&message);
        break;
    }
    case TrayLinkWire::CodeQuit: {
        TMyMessage message;
        message.code = TrayLinkWire::CodeQuit;
        fTrayIpcManager.sendMsg(&message);
        requestQuit();
        break;
    }
    case TrayLinkWire::CodeEndSession: {
        TMyMessage message;
        message.unSerialize(aMsgData);
        TGlobalHost::fSessionManager.deleteSession(message.string_param, false);
        break;
    }
    case TrayLinkWire::CodeCloseMode: {
        TMyMessage message;
        message.unSerialize(aMsgData);
        TGlobalHost::fSessionManager.closeSessionModeById(message.string_param);
        break;
    }
    default:
        break;
    }
}

void THostModule::requestQuit()
{
    // The quit runs off a timer of the main thread, so no thread is left behind to outlive the module.
    QMetaObject::invokeMethod(this, [this] {
        if (!fQuitTimer.isActive())
            fQuitTimer.start();
    }, Qt::QueuedConnection);
}

void THostModule::checkIpTimerHandler()
{
    TGlobalHost::fInternetIdManager.clearCheckIpMap();
}

void THostModule::sessionExpireTimerHandler()
{
    TGlobalHost::fSessionManager.expireSessions(TTickCount::msecSinceEpoch(), SessionIdleLimit);
}

void THostModule::shutdown()
{
    if (fShutDown)
        return;
    fShutDown = true;
    // The tray first: its supervisor starts ending the tray now, while the rest below is stopped.
    fTraySupervisor.requestStop();
    // The settings link next: a request in progress could otherwise restart what is stopped below.
    fInternetIdSettingsServer.reset();
    // Internet-ID then: no control connection and no relayed viewer may outlive the module.
    TInternetIdManager& idManager = TGlobalHost::fInternetIdManager;
    idManager.unsetRoad(&fRoad);
    idManager.stopIdConnection();
    idManager.stopWorkConnections(ConnectionStopTimeout);
    fCheckIpTimer.stop();
    fSessionExpireTimer.stop();
    fQuitTimer.stop();
    fTraySupervisor.stop();

    for (TTcpServer* server : qAsConst(fTcpServers))
        server->stopConnections(ConnectionStopTimeout);
    qDeleteAll(fTcpServers);
    fTcpServers.clear();
}
