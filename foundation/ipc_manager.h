// The local links of one process and the message pump that runs the hello and the framed transport on them.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QRecursiveMutex>
#include <QSemaphore>

#include <atomic>

class TIpcChannel;
class TMyMessage;

// Lists channels without owning them. Lock order: the channel list's lock before any channel's queue lock.
class TIpcManager : public QObject
{
    Q_OBJECT
public:
    explicit TIpcManager(QObject* aParent = nullptr);
    ~TIpcManager() override;

    bool addChannel(TIpcChannel* aChannel);
    bool removeChannel(TIpcChannel* aChannel);
    int getActiveChannelCount();
    // Queues the message on every listed channel.
    void sendMsg(TMyMessage* aMsg);
    // Asks every listed channel to end and waits, without limit, until their owners have removed them.
    // Never call it on a channel's own thread.
    void closeAllChannelsAndWait();

signals:
    void process(TIpcChannel& aChannel);
    void processXmlMsg(TIpcChannel& aChannel, int aMsgCode, QByteArray& aMsgData);

public slots:
    void defProcessXmlMsgClient(TIpcChannel& aChannel);
    void defProcessXmlMsgServer(TIpcChannel& aChannel);

private:
    void defProcessXmlMsg(TIpcChannel& aChannel, bool aClient);

    QList<TIpcChannel*> fChannels;
    QRecursiveMutex fLock;
    QSemaphore fChannelRemoved; // lets the close wait look again at once
    std::atomic<bool> fClosing { false };
};
