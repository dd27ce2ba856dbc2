// The host service: options and identity at start, the viewer listener, session expiry and the tray link.
#include "host_module.h"

#include "app_instance_thread.h"
#include "auth_protocol.h"
#include "check_ip_channel.h"
#include "common_utils.h"
#include "global_const.h"
#include "global_host.h"
#include "host_cmd_processor_thread.h"
#include "host_opt.h"
#include "host_session.h"
#include "host_session_manager.h"
#include "internet_id_manager.h"
#include "internet_id_settings_server.h"
#include "ipc_channel.h"
#include "log_off_channel.h"
#include "my_message.h"
#include "my_openssl_rsa.h"
#include "my_socket_base.h"
#include "opt_base.h"
#include "process_utils_linux.h"
#include "screen_channel.h"
#include "tcp_server.h"
#include "tick_count.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDebug>
#include <QHostAddress>
#include <QMutexLocker>
#include <QRandomGenerator64>
#include <QScopeGuard>
#include <QThread>

namespace {

constexpr int TrayStartTimeout = 10000;
constexpr int TrayLinkDelay = 1000;
constexpr int TrayLinkRetry = 1000;
// Short, so that the host's end does not wait long for the supervisor to see its stop flag.
constexpr int TrayPollInterval = 50;
constexpr int TrayKillDelay = 1000;
constexpr int ChannelStopTimeout = 8000;
constexpr int ConnectionStopTimeout = 20000;

enum TTrayCode {
    TrayEcho = 2,
    TrayQuit = 10,
    TrayEndSession = 110,
    TrayCloseMode = 120,
};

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
    if (useInternetId)
        TGlobalHost::fInternetIdManager.startIdConnection();

    initTcpServers();
    // A relayed viewer runs the same road as a direct one, on its work connection's thread.
    connect(&TGlobalHost::fInternetIdManager, &TInternetIdManager::processConnection, this,
            &THostModule::processTcpServerHandler, Qt::DirectConnection);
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
    auto* server = new TTcpServer(this);
    // The host runs on without its port (relayed viewers still reach it), but says so.
    if (!server->listen(QHostAddress::Any, port))
        qDebug().noquote() << QStringLiteral("Warning! Cannot listen on port %1: %2").arg(port).arg(server->errorString());
    fTcpServers.append(server);
    connect(server, &TTcpServer::process, this, &THostModule::processTcpServerHandler, Qt::DirectConnection);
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
    if (fTraySupervisor || stopFlag)
        return;
    fTraySupervisor = QThread::create([this] { runTraySupervisor(); });
    fTraySupervisor->start();
}

void THostModule::runTraySupervisor()
{
    const QString key = QString::number(QRandomGenerator64::global()->generate64());
    TChildProcess tray;
    if (!tray.startRole({QStringLiteral("-tray"), QStringLiteral("-ipc"), key}, TrayStartTimeout))
        return;
    const auto endTray = qScopeGuard([&tray] { tray.stop(TrayKillDelay); });

    const QDeadlineTimer linkDelay(TrayLinkDelay);
    while (!linkDelay.hasExpired()) {
        if (stopFlag)
            return;
        QThread::msleep(static_cast<unsigned long>(qMin<qint64>(50, linkDelay.remainingTime())));
    }

    const QString endpoint = TCommonUtils::ipcEndpointName(key);
    TIpcChannel* channel = openTrayLink(endpoint);
    QElapsedTimer sinceAttempt;
    sinceAttempt.start();
    while (!tray.waitFinished(TrayPollInterval)) {
        if (stopFlag)
            return;
        // A tray without a link could not tell the host to quit: the link is tried again while the tray runs.
        if ((!channel || channel->isFinished()) && sinceAttempt.elapsed() >= TrayLinkRetry) {
            dropTrayLink(channel);
            channel = openTrayLink(endpoint);
            sinceAttempt.restart();
        }
    }
}

TIpcChannel* THostModule::openTrayLink(const QString& aEndpoint)
{
    auto* channel = new TIpcChannel(TMySocketBase::NoDescriptor, aEndpoint, nullptr);
    channel->moveToThread(qApp->thread());
    connect(channel, &TIpcChannel::disconnectEvent, this, &THostModule::disconnectChannelHandler,
            Qt::DirectConnection);
    connect(channel, &TIpcChannel::process, &fTrayIpcManager, &TIpcManager::process, Qt::DirectConnection);
    QMutexLocker lock(&fTrayChannelsLock);
    if (stopFlag || !fTrayIpcManager.addChannel(channel)) {
        delete channel;
        return nullptr;
    }
    fTrayChannels.append(channel);
    channel->start();
    return channel;
}

void THostModule::dropTrayLink(TIpcChannel* aChannel)
{
    if (!aChannel)
        return;
    {
        QMutexLocker lock(&fTrayChannelsLock);
        // Gone already when shut-down has taken the list over; it frees the channel then.
        if (!fTrayChannels.removeOne(aChannel))
            return;
    }
    fTrayIpcManager.removeChannel(aChannel);
    aChannel->wait();
    delete aChannel;
}

void THostModule::disconnectChannelHandler(TIpcChannel& aChannel)
{
    fTrayIpcManager.removeChannel(&aChannel);
}

void THostModule::processXmlMsgTray(TIpcChannel& aChannel, int aMsgCode, QByteArray& aMsgData)
{
    switch (aMsgCode) {
    case TrayEcho: {
        TMyMessage message;
        message.unSerialize(aMsgData);
        message.string_param += TrayEchoSuffix;
        aChannel.sendMsg(&message);
        break;
    }
    case TrayQuit: {
        TMyMessage message;
        message.code = TrayQuit;
        fTrayIpcManager.sendMsg(&message);
        requestQuit();
        break;
    }
    case TrayEndSession: {
        TMyMessage message;
        message.unSerialize(aMsgData);
        TGlobalHost::fSessionManager.deleteSession(message.string_param, false);
        break;
    }
    case TrayCloseMode: {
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

void THostModule::processTcpServerHandler(TMySocketBase& aSocket)
{
    fRoad.run(aSocket);
}

void THostModule::transportAuth(TMySocketBase& aSocket, QString aId, THostSession* aSession, bool aIncoming)
{
    TAuthProtocol::serveChannel(aSocket, aId, aSession, aIncoming, TGlobalHost::fSessionManager);
}

void THostModule::transportCmd(TMySocketBase& aSocket, THostSession* aSession)
{
    THostCmdProcessorThread::doTransportCmd(aSocket, aSession);
}

void THostModule::transportScreen(TMySocketBase& aSocket, THostSession* aSession)
{
    if (aSession)
        TScreenChannel::serve(aSocket, *aSession);
}

void THostModule::transportLogOff(TMySocketBase& aSocket, THostSession* aSession)
{
    if (aSession)
        TLogOffChannel::serve(aSocket, *aSession);
}

void THostModule::transportCheckIp(TMySocketBase& aSocket)
{
    TCheckIpChannel::serve(aSocket);
}

bool THostModule::processFusMsg(TMyMessage& aMsg, TMsgManager<TMyMessage>& aQueue)
{
    return TScreenChannel::processFusMsg(aMsg, aQueue);
}

bool THostModule::processViewerMsg(TMyMessage& aMsg, TMsgManager<TMyMessage>& aQueue)
{
    return TScreenChannel::processViewerMsg(aMsg, aQueue);
}

void THostModule::shutdown()
{
    if (fShutDown)
        return;
    fShutDown = true;
    // The tray supervisor starts ending the tray now, while the rest below is stopped.
    stopFlag = true;
    // The settings link first: a request in progress could otherwise restart what is stopped below.
    fInternetIdSettingsServer.reset();
    // Internet-ID first: no control connection and no relayed viewer may outlive the module.
    TInternetIdManager& idManager = TGlobalHost::fInternetIdManager;
    disconnect(&idManager, &TInternetIdManager::processConnection, this, &THostModule::processTcpServerHandler);
    idManager.stopIdConnection();
    idManager.stopWorkConnections(ConnectionStopTimeout);
    fCheckIpTimer.stop();
    fSessionExpireTimer.stop();
    fQuitTimer.stop();

    if (fTraySupervisor) {
        // Every step of the supervisor is bounded (the tray's start, then 500 ms polls of the stop
        // flag, then at most 2000 ms to end the tray), so this wait is too; it uses this module.
        fTraySupervisor->wait();
        delete fTraySupervisor;
        fTraySupervisor = nullptr;
    }
    QList<TIpcChannel*> channels;
    {
        QMutexLocker lock(&fTrayChannelsLock);
        channels = fTrayChannels;
        fTrayChannels.clear();
    }
    for (TIpcChannel* channel : qAsConst(channels))
        channel->requestStop();
    const QDeadlineTimer channelDeadline(ChannelStopTimeout);
    for (TIpcChannel* channel : qAsConst(channels)) {
        if (channel->wait(channelDeadline))
            delete channel;
    }

    for (TTcpServer* server : qAsConst(fTcpServers))
        server->stopConnections(ConnectionStopTimeout);
    qDeleteAll(fTcpServers);
    fTcpServers.clear();
}
