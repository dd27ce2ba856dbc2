// The host service: options and identity at start, the viewer listener, session expiry and the tray link.
#pragma once

#include "connection_road.h"
#include "io_synchronizer.h"
#include "ipc_manager.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>
#include <QTimer>

#include <atomic>
#include <memory>

class QThread;
class THostSession;
class TMyMessage;
class TInternetIdSettingsServer;
class TIpcChannel;
class TMySocketBase;
class TTcpServer;

// The owner of the viewer road: its listeners admit their connections there.
class THostModule : public QObject, public TRoadOwner
{
    Q_OBJECT
public:
    explicit THostModule(QObject* aParent = nullptr);
    // Stops and awaits, with a bound, every tray link and viewer connection before the members go.
    ~THostModule() override;

    void init();
    void initTcpServers();
    void initIPC();
    void checkCertificate();
    void startTrayModule();

    void sessionExpireTimerHandler();
    void checkIpTimerHandler();
    void processXmlMsgTray(TIpcChannel& aChannel, int aMsgCode, QByteArray& aMsgData);

    // The channel servers by their names on the module; the road reaches them directly, on the connection's thread.
    void transportAuth(TMySocketBase& aSocket, QString aId, THostSession* aSession, bool aIncoming);
    void transportCmd(TMySocketBase& aSocket, THostSession* aSession);
    void transportScreen(TMySocketBase& aSocket, THostSession* aSession);
    void transportLogOff(TMySocketBase& aSocket, THostSession* aSession);
    void transportCheckIp(TMySocketBase& aSocket);
    // The screen channel's hooks for the messages of its two queues; false would end the channel.
    bool processFusMsg(TMyMessage& aMsg, TMsgManager<TMyMessage>& aQueue);
    bool processViewerMsg(TMyMessage& aMsg, TMsgManager<TMyMessage>& aQueue);

    const QList<TTcpServer*>& tcpServers() const { return fTcpServers; }
    TConnectionRoad& road() override { return fRoad; }
    int trayLinkCount() { return fTrayIpcManager.getActiveChannelCount(); }

    static constexpr int CheckIpInterval = 20000;
    static constexpr int SessionExpireInterval = 10000;
    static constexpr qint64 SessionIdleLimit = 180000;
    static constexpr int QuitDelay = 2000;

    std::atomic<bool> stopFlag{false};

public slots:
    // The entry of every viewer connection, direct or relayed: the road, on the connection's thread.
    void processTcpServerHandler(TMySocketBase& aSocket);
    void disconnectChannelHandler(TIpcChannel& aChannel);

private:
    void runTraySupervisor();
    // A tray link to aEndpoint, listed for shut-down; null when the host is stopping.
    TIpcChannel* openTrayLink(const QString& aEndpoint);
    // Frees a tray link whose thread has ended, unless shut-down has already taken it over.
    void dropTrayLink(TIpcChannel* aChannel);
    void requestQuit();
    void shutdown();

    TConnectionRoad fRoad;
    QList<TTcpServer*> fTcpServers;
    // The settings link of the windows, on the options file; built by init, gone first in shutdown().
    std::unique_ptr<TInternetIdSettingsServer> fInternetIdSettingsServer;
    TIpcManager fTrayIpcManager;
    QTimer fCheckIpTimer;
    QTimer fSessionExpireTimer;
    QTimer fQuitTimer;

    // Tray supervisor. Owner: this module. Stop request: stopFlag. Awaited by: shutdown().
    QThread* fTraySupervisor = nullptr;
    // Every tray link ever opened; they are freed in shutdown() once their threads have ended.
    QMutex fTrayChannelsLock;
    QList<TIpcChannel*> fTrayChannels;
    bool fShutDown = false;
};
