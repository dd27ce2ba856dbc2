// The settings-link server: answers the windows' status requests and applies their Internet-ID and password changes.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

#include "ipc_manager.h"
#include "ipc_server.h"

class TIpcChannel;
class THostOpt;
class TMyMessage;

// Owner: the host module (on the options file) or the settings dialog (on its own options record), on its
// main thread. Each accepted link runs on a channel thread of its own and its requests are answered there, on
// that link alone. Stop: the destructor terminates every link and awaits their threads.
class TInternetIdSettingsServer : public QObject
{
    Q_OBJECT
public:
    // Held around every load, change and save of the options file in this process.
    static QMutex& optionsChangeLock();

    // How long a request 60 waits before it restarts a control connection that it stopped.
    static constexpr int RestartPauseMs = 2000;

    // aOpt: null to work on the options file, else the record that requests read and change in memory.
    explicit TInternetIdSettingsServer(THostOpt* aOpt, QObject* aParent = nullptr);
    ~TInternetIdSettingsServer() override;

    bool startListen();

    TIpcServer fIpcServer;
    TIpcManager fIpcManager;
    QString fServerName;
    THostOpt* const fOpt;

public slots:
    void newIpcConnectionHandler(unsigned long long aSocketDescriptor);
    void disconnectChannelHandler(TIpcChannel& aChannel);
    void processXmlMsg(TIpcChannel& aChannel, int aMsgCode, QByteArray& aMsgData);

private:
    std::unique_ptr<THostOpt> load();
    void save(THostOpt& aOpt);
    // Runs aChange on a freshly loaded record, saves it and hands its Internet-ID part to the manager, all under
    // one lock, so that requests of several links never overwrite one another's changes.
    template <class Change>
    void changeOptions(Change aChange);

    void replyStatus(TIpcChannel& aChannel);
    void applyInternetIdOn(bool aNewId);
    void turnOff();
    // Whether the new part keeps Internet-ID on.
    bool setInternetId(const QByteArray& aSettingsDocument);
    void newPassword();
    void replyNotificationPanel(TIpcChannel& aChannel);
    void replyInternetIdSection(TIpcChannel& aChannel, TMyMessage& aRequest);
    static void reply(TIpcChannel& aChannel, TMyMessage& aMsg);
    static void replyDone(TIpcChannel& aChannel);

    // Every link this server accepted; those whose thread has ended are freed at the next connection.
    TIpcAcceptedLinks fLinks { fIpcManager };
};
