// The host service: options and identity at start, the viewer listener, session expiry and the tray link.
#pragma once

#include "connection_road.h"
#include "ipc_manager.h"
#include "tray_supervisor.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTimer>

#include <memory>

class TInternetIdSettingsServer;
class TIpcChannel;
class TTcpServer;

// Owns the viewer road: its listener and the Internet-ID manager hand their connections straight to it.
class THostModule : public QObject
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

    const QList<TTcpServer*>& tcpServers() const { return fTcpServers; }
    TConnectionRoad& road() { return fRoad; }
    int trayLinkCount() { return fTrayIpcManager.getActiveChannelCount(); }

    static constexpr int CheckIpInterval = 20000;
    static constexpr int SessionExpireInterval = 10000;
    static constexpr qint64 SessionIdleLimit = 180000;
    static constexpr int QuitDelay = 2000;

public slots:
    void disconnectChannelHandler(TIpcChannel& aChannel);

private:
    void requestQuit();
    void shutdown();

    TConnectionRoad fRoad;
    QList<TTcpServer*> fTcpServers;
    // The settings link of the windows, on the options file; built by init, gone first in shutdown().
    std::unique_ptr<TInternetIdSettingsServer> fInternetIdSettingsServer;
    TIpcManager fTrayIpcManager;
    // After the manager: it goes first, and its links with it.
    TTraySupervisor fTraySupervisor {fTrayIpcManager,
                                     [this](TIpcChannel& aChannel) { disconnectChannelHandler(aChannel); }};
    QTimer fCheckIpTimer;
    QTimer fSessionExpireTimer;
    QTimer fQuitTimer;
    bool fShutDown = false;
};
