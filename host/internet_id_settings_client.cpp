// TInternetIdSettingsClient: endpoint choice by markers, and the one client link of a window.
#include "internet_id_settings_client.h"

#include <QMetaObject>
#include <QMutexLocker>

#include "app_instance_thread.h"
#include "ipc_channel.h"

// Both hops are direct connections, so a channel's raw message is decoded and re-emitted as
// processXmlMsg on that channel's own thread, not on the window's.
TInternetIdSettingsClient::TInternetIdSettingsClient(QObject* aParent)
    : QObject(aParent)
{
    connect(&fIpcManager, &TIpcManager::process, &fIpcManager, &TIpcManager::defProcessXmlMsgClient,
            Qt::DirectConnection);
    connect(&fIpcManager, &TIpcManager::processXmlMsg, this, &TInternetIdSettingsClient::processXmlMsg,
            Qt::DirectConnection);
}

TInternetIdSettingsClient::~TInternetIdSettingsClient()
{
    // The links are closed and awaited before their objects are freed, so no channel thread still
    // runs in a TIpcChannel being deleted.
    fIpcManager.closeAllChannelsAndWait();
    QMutexLocker lock(&fChannelsLock);
    qDeleteAll(fChannels); // each destructor awaits its thread, which has only its last steps left
    fChannels.clear();
}

QString TInternetIdSettingsClient::findHostIpc()
{
    const QString user = TAppInstanceThread::getCurrentUserName();
    const auto exists = [](const QString& aMarker) {
        return TAppInstanceThread::isMutexExists(TAppInstanceThread::correctMutexName(aMarker));
    };
    // The markers are checked in a fixed order: when this user's agent and the global host agent
    // both exist, the user's agent endpoint wins.
    if (exists(TAppInstanceThread::Mutex_QOV_User_Agent + user))
        return TAppInstanceThread::correctMutexName(TAppInstanceThread::Ipc_QOV_User_Agent + user);
    if (exists(TAppInstanceThread::Mutex_QOV_Global_Host_Agent))
        return TAppInstanceThread::correctMutexName(TAppInstanceThread::Ipc_QOV_Config);
    if (exists(TAppInstanceThread::Mutex_QOV_User_Config + user))
        return TAppInstanceThread::correctMutexName(TAppInstanceThread::Ipc_QOV_Config_Settings + user);
    return QString();
}

bool TInternetIdSettingsClient::connectIpc(QString aIpcName)
{
    if (!aIpcName.isEmpty())
        fIpcName = aIpcName;
    // A non-empty aIpcName is remembered even when this returns false.
    if (fIpcName.isEmpty() || fIpcManager.getActiveChannelCount() > 0)
        return false;
    auto* channel = new TIpcChannel(-1, fIpcName);
    connect(channel, &TIpcChannel::disconnectEvent, this, &TInternetIdSettingsClient::disconnectChannelHandler,
            Qt::DirectConnection);
    connect(channel, &TIpcChannel::process, &fIpcManager, &TIpcManager::process, Qt::DirectConnection);
    {
        QMutexLocker lock(&fChannelsLock);
        // The channel is listed before addChannel, so if that fails it stays in fChannels and is
        // freed by the destructor.
        fChannels.append(channel);
    }
    if (!fIpcManager.addChannel(channel))
        return false;
    channel->start();
    return true;
}

void TInternetIdSettingsClient::disconnectChannelHandler(TIpcChannel& aChannel)
{
    fIpcManager.removeChannel(&aChannel);
}

void TInternetIdSettingsClient::stopSignals()
{
    // The manager is blocked too, so its decoding stops before anything is re-emitted.
    blockSignals(true);
    fIpcManager.blockSignals(true);
}

void TInternetIdSettingsClient::handOverTo(QObject* aContext, const QList<int>& aCodes,
                                           const std::function<void(int, const QByteArray&)>& aApply)
{
    connect(this, &TInternetIdSettingsClient::processXmlMsg, aContext,
            [aContext, aCodes, aApply](TIpcChannel&, int aMsgCode, QByteArray& aMsgData) {
                // Runs on the channel thread.
                if (!aCodes.contains(aMsgCode))
                    return;
                // aMsgData is a reference that lives only for this emission, so the queued call
                // gets its own copy.
                const QByteArray document = aMsgData;
                QMetaObject::invokeMethod(
                    aContext, [aApply, aMsgCode, document] { aApply(aMsgCode, document); }, Qt::QueuedConnection);
            },
            Qt::DirectConnection);
}
