// TIpcManager: channel list and the message pump of the tray and settings links.
#include "ipc_manager.h"

#include <QMutexLocker>
#include <QScopeGuard>
#include <QThread>

#include "ipc_channel.h"
#include "ipc_socket.h"
#include "msg_transport_thread.h"

namespace {
constexpr uint IpcHello = 1;
} // namespace

TIpcManager::TIpcManager(QObject* aParent)
    : QObject(aParent)
{
}

TIpcManager::~TIpcManager()
{
    closeAllChannelsAndWait();
    blockSignals(true);
}

bool TIpcManager::addChannel(TIpcChannel* aChannel)
{
    QMutexLocker lock(&fLock);
    if (!aChannel || fClosing || fChannels.contains(aChannel))
        return false;
    fChannels.append(aChannel);
    return true;
}

bool TIpcManager::removeChannel(TIpcChannel* aChannel)
{
    QMutexLocker lock(&fLock);
    const bool removed = aChannel && fChannels.removeOne(aChannel);
    if (removed && fClosing)
        fChannelRemoved.release();
    return removed;
}

int TIpcManager::getActiveChannelCount()
{
    QMutexLocker lock(&fLock);
    return fChannels.size();
}

void TIpcManager::sendMsg(TMyMessage* aMsg)
{
    QMutexLocker lock(&fLock);
    for (TIpcChannel* channel : qAsConst(fChannels))
        channel->sendMsg(aMsg);
}

void TIpcManager::closeAllChannelsAndWait()
{
    {
        // Under the list lock: a channel removed from here on is counted by a permit, so the wait below looks
        // again after each removal, and only then.
        QMutexLocker lock(&fLock);
        fClosing = true;
        for (TIpcChannel* channel : qAsConst(fChannels))
            channel->myTerminate();
    }
    while (getActiveChannelCount() > 0)
        fChannelRemoved.acquire();
    fChannelRemoved.release(); // for another thread that waits for the same end
}

void TIpcManager::defProcessXmlMsgClient(TIpcChannel& aChannel)
{
    defProcessXmlMsg(aChannel, true);
}

void TIpcManager::defProcessXmlMsgServer(TIpcChannel& aChannel)
{
    defProcessXmlMsg(aChannel, false);
}

void TIpcManager::defProcessXmlMsg(TIpcChannel& aChannel, bool aClient)
{
    TIpcSocket* socket = aChannel.currentSocket();
    if (!socket)
        return;
    // Every way out ends the connection.
    const auto endLink = qScopeGuard([socket] { socket->myTerminate(); });

    uint peerHello = 0;
    if (aClient) {
        if (!socket->writeInt32(IpcHello, TByteOrder::BigEndian) || !socket->readInt32(peerHello, TByteOrder::BigEndian))
            return;
    } else {
        // The server answers with its own hello before it looks at the one it received.
        if (!socket->readInt32(peerHello, TByteOrder::BigEndian) || !socket->writeInt32(IpcHello, TByteOrder::BigEndian))
            return;
    }
    if (peerHello != IpcHello)
        return;

    // The pump sleeps until there is something to do: records that came in, messages queued on the channel
    // (sendMsg wakes it), the channel's end, or the transport's end (which the socket's end brings about).
    TMsgTransportThread transport(*socket, 0);
    const auto wakePump = [&aChannel] { aChannel.wakeRound(); };
    transport.setOnReceived(wakePump);
    connect(&transport, &QThread::finished, &transport, wakePump, Qt::DirectConnection);
    transport.start();
    if (!transport.waitForInit())
        return;

    for (;;) {
        if (!transport.isRunning() || transport.isFinished() || !socket->isConnected() || socket->isTerminated()
            || aChannel.isTerminateRequested())
            break;
        int code = 0;
        QByteArray data;
        while (!aChannel.isTerminateRequested() && transport.read(code, data))
            emit processXmlMsg(aChannel, code, data);
        if (aChannel.isTerminateRequested())
            break;
        const auto queued = aChannel.takeQueued();
        for (auto entry : queued)
            transport.send(entry.first, entry.second);
        aChannel.awaitRound();
    }
}

// ---------------------------------------------------------------------------------------------------------------
void TIpcAcceptedLinks::adopt(qintptr aDescriptor, const std::function<void(TIpcChannel&)>& aOnEnd,
                              QThread::Priority aPriority)
{
    auto* channel = new TIpcChannel(aDescriptor, QString());
    QObject::connect(channel, &TIpcChannel::disconnectEvent, &fManager, aOnEnd, Qt::DirectConnection);
    QObject::connect(channel, &TIpcChannel::process, &fManager, &TIpcManager::process, Qt::DirectConnection);
    {
        QMutexLocker lock(&fLock);
        for (auto it = fChannels.begin(); it != fChannels.end();) {
            if ((*it)->isFinished()) {
                delete *it;
                it = fChannels.erase(it);
            } else {
                ++it;
            }
        }
        fChannels.append(channel);
    }
    if (fManager.addChannel(channel))
        channel->start(aPriority);
}

void TIpcAcceptedLinks::freeAll()
{
    QMutexLocker lock(&fLock);
    qDeleteAll(fChannels);
    fChannels.clear();
}
