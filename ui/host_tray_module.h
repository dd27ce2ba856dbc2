// The tray process's module: the options paths, the notification panel, the tray link's server and the watch
// that ends the process once no host service or settings process is left.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

#include "ipc_manager.h"

class TInstanceWatch;
class TIpcChannel;
class TIpcServer;
class TNotificationPanel;

// Owner: the tray role's start-up, on the GUI thread. The tray link's channels run on threads of their own and
// are awaited, with the instance watch, when the module goes.
class THostTrayModule : public QObject
{
    Q_OBJECT
public:
    explicit THostTrayModule(QObject* aParent = nullptr);
    ~THostTrayModule() override;

    void setIpcKey(const QString& aIpcKey) { fIpcKey = aIpcKey; }
    QString ipcKey() const { return fIpcKey; }

    // Sets the options paths, serves the tray link, shows the panel and starts the instance watch.
    void init();
    // Serves the tray link on TCommonUtils::ipcEndpointName(aKey); false when a server exists already or
    // listening fails.
    bool initIPC(QString aKey);

    // The panel while it is open; null once it has closed.
    TNotificationPanel* panel() const;
    TIpcManager& ipcManager() { return fIpcManager; }
    bool isListening() const;

protected slots:
    void newIpcConnectionHandler(quintptr aSocketDescriptor);
    void disconnectChannelHandler(TIpcChannel& aChannel);
    void startInstanceControlThread();
    void processXmlMsg(TIpcChannel& aChannel, int aMsgCode, QByteArray& aMsgData);

private:
    void setPanelTitle(const QString& aTitle);

    QPointer<TNotificationPanel> fPanel;
    TIpcServer* fIpcServer = nullptr;
    TIpcManager fIpcManager;
    QString fIpcKey;
    std::unique_ptr<TInstanceWatch> fWatch;
    TIpcAcceptedLinks fLinks { fIpcManager };
};
