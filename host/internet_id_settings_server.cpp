// TInternetIdSettingsServer: accepting settings links and answering each request on the link that asked.
#include "internet_id_settings_server.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QDomDocument>
#include <QMutexLocker>

#include "common_utils.h"
#include "global_host.h"
#include "host_opt.h"
#include "internet_id_manager.h"
#include "ipc_channel.h"
#include "my_message.h"
#include "settings_link_wire.h"

// One lock for every change of options in this process: two links (or two servers on one file, or the host's
// own start-up) then never save a record loaded before the other's save.
QMutex& TInternetIdSettingsServer::optionsChangeLock()
{
    static QMutex lock;
    return lock;
}

namespace {

// True when aDocument is XML whose root element is aRootName; anything else would load as an all-default record.
bool isDocumentOf(const QByteArray& aDocument, const QString& aRootName)
{
    QDomDocument document;
    return TMyXmlBase::parseDocument(aDocument, document) && document.documentElement().tagName() == aRootName;
}
} // namespace

TInternetIdSettingsServer::TInternetIdSettingsServer(THostOpt* aOpt, QObject* aParent)
    : QObject(aParent)
    , fOpt(aOpt)
{
    connect(&fIpcServer, &TIpcServer::processNewConnection, this,
            [this](quintptr aDescriptor) { newIpcConnectionHandler(aDescriptor); }, Qt::DirectConnection);
    connect(&fIpcManager, &TIpcManager::process, &fIpcManager, &TIpcManager::defProcessXmlMsgServer,
            Qt::DirectConnection);
    connect(&fIpcManager, &TIpcManager::processXmlMsg, this, &TInternetIdSettingsServer::processXmlMsg,
            Qt::DirectConnection);
}

TInternetIdSettingsServer::~TInternetIdSettingsServer()
{
    fIpcServer.close();
    // Ends every listed link and waits until each has left the list; a request in progress finishes first.
    fIpcManager.closeAllChannelsAndWait();
    fLinks.freeAll();
}

bool TInternetIdSettingsServer::startListen()
{
    if (fServerName.isEmpty())
        return false;
    if (fIpcServer.listen(fServerName))
        return true;
    qDebug() << fIpcServer.errorString();
    return false;
}

void TInternetIdSettingsServer::newIpcConnectionHandler(unsigned long long aSocketDescriptor)
{
    fLinks.adopt(qintptr(aSocketDescriptor), [this](TIpcChannel& aChannel) { disconnectChannelHandler(aChannel); });
}

void TInternetIdSettingsServer::disconnectChannelHandler(TIpcChannel& aChannel)
{
    fIpcManager.removeChannel(&aChannel);
}

void TInternetIdSettingsServer::processXmlMsg(TIpcChannel& aChannel, int aMsgCode, QByteArray& aMsgData)
{
    TInternetIdManager& manager = TGlobalHost::fInternetIdManager;
    switch (aMsgCode) {
    case SettingsLinkWire::CodeStatus:
        replyStatus(aChannel);
        break;
    case SettingsLinkWire::CodeNewInternetId:
    case SettingsLinkWire::CodeTurnOn:
        manager.stopIdConnection();
        applyInternetIdOn(aMsgCode == SettingsLinkWire::CodeNewInternetId);
        manager.startIdConnection();
        replyDone(aChannel);
        break;
    case SettingsLinkWire::CodeTurnOff:
        manager.stopIdConnection();
        turnOff();
        break;
    case SettingsLinkWire::CodeSetInternetId: {
        TMyMessage request;
        request.unSerialize(aMsgData);
        // A part that does not parse would replace the user's Internet-ID and servers with empty ones.
        if (!isDocumentOf(request.data, THostOptInternetId().rootName()))
            break;
        const bool wasActive = manager.getActive();
        manager.stopIdConnection();
        // A part that turns Internet-ID off leaves the connection stopped, as a request 55 does. The pause before
        // the restart ends early only with the link's stop, and a link that is being stopped restarts nothing. The
        // link's other news (a request arriving, a reply queued) also ends a pause of its thread: the pause then
        // goes on, and the pump finds that news when this request is done.
        if (setInternetId(request.data) && wasActive) {
            const QDeadlineTimer restart(RestartPauseMs);
            while (!aChannel.isTerminateRequested() && !restart.hasExpired())
                aChannel.pauseRound(static_cast<int>(restart.remainingTime()));
            if (!aChannel.isTerminateRequested())
                manager.startIdConnection();
        }
        replyDone(aChannel);
        break;
    }
    case SettingsLinkWire::CodeNewPassword:
        if (TGlobalHost::fIsAgent)
            newPassword();
        replyDone(aChannel);
        break;
    case SettingsLinkWire::CodeNotificationPanel:
        replyNotificationPanel(aChannel);
        break;
    case SettingsLinkWire::CodeInternetIdSection: {
        TMyMessage request;
        request.unSerialize(aMsgData);
        if (request.code == SettingsLinkWire::CodeInternetIdSection)
            replyInternetIdSection(aChannel, request);
        break;
    }
    default:
        break;
    }
}

std::unique_ptr<THostOpt> TInternetIdSettingsServer::load()
{
    if (fOpt) {
        auto opt = std::make_unique<THostOpt>(fOpt->fileName());
        opt->assign(*fOpt);
        return opt;
    }
    auto opt = std::make_unique<THostOpt>();
    opt->load();
    return opt;
}

void TInternetIdSettingsServer::save(THostOpt& aOpt)
{
    if (fOpt)
        fOpt->assign(aOpt);
    else
        aOpt.save(true);
}

template <class Change>
void TInternetIdSettingsServer::changeOptions(Change aChange)
{
    QMutexLocker lock(&optionsChangeLock());
    std::unique_ptr<THostOpt> opt = load();
    aChange(*opt);
    save(*opt);
    TGlobalHost::fInternetIdManager.setSettings(opt->fInternetId);
}

void TInternetIdSettingsServer::replyStatus(TIpcChannel& aChannel)
{
    TInternetIdManager& manager = TGlobalHost::fInternetIdManager;
    QString agentPwd;
    if (TGlobalHost::fIsAgent)
        agentPwd = load()->fSecurity.agentPwd();
    THostOptInternetId settings;
    {
        QMutexLocker lock(&manager.fMutex);
        settings.assign(manager.fSettings);
    }
    TMyMessage msg;
    msg.code = SettingsLinkWire::CodeStatus;
    TGlobalHost::fSessionManager.serializeWithStatus(settings, manager.getEnabled(), manager.getConnected(),
                                                     manager.getConnecting(), agentPwd, msg.data);
    reply(aChannel, msg);
}

void TInternetIdSettingsServer::applyInternetIdOn(bool aNewId)
{
    changeOptions([aNewId](THostOpt& aOpt) {
        if (aNewId || aOpt.fInternetId.internet_id.isEmpty())
            aOpt.fInternetId.internet_id = TCommonUtils::generateInternetId(QString());
        aOpt.fInternetId.use_internet_id = true;
    });
}

void TInternetIdSettingsServer::turnOff()
{
    changeOptions([](THostOpt& aOpt) { aOpt.fInternetId.use_internet_id = false; });
}

bool TInternetIdSettingsServer::setInternetId(const QByteArray& aSettingsDocument)
{
    THostOptInternetId settings;
    settings.unSerialize(aSettingsDocument);
    changeOptions([&settings](THostOpt& aOpt) { aOpt.fInternetId.assign(settings); });
    return settings.use_internet_id;
}

void TInternetIdSettingsServer::newPassword()
{
    changeOptions([](THostOpt& aOpt) { aOpt.fSecurity.setNewAgentPassword(); });
}

void TInternetIdSettingsServer::replyNotificationPanel(TIpcChannel& aChannel)
{
    TMyMessage msg;
    msg.code = SettingsLinkWire::CodeNotificationPanel;
    load()->fGeneral.fNotificationPanel.serialize(msg.data);
    reply(aChannel, msg);
}

void TInternetIdSettingsServer::replyInternetIdSection(TIpcChannel& aChannel, TMyMessage& aRequest)
{
    TMyMessage msg;
    msg.code = SettingsLinkWire::CodeInternetIdSection;
    msg.int_param = aRequest.int_param;
    load()->fInternetId.serialize(msg.data);
    reply(aChannel, msg);
}

void TInternetIdSettingsServer::reply(TIpcChannel& aChannel, TMyMessage& aMsg)
{
    aChannel.sendMsg(&aMsg);
}

void TInternetIdSettingsServer::replyDone(TIpcChannel& aChannel)
{
    TMyMessage msg;
    msg.code = SettingsLinkWire::CodeDone;
    reply(aChannel, msg);
}
