// The local links of one process and the message pump that runs the hello and the framed transport on them.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QRecursiveMutex>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <functional>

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
    QSemaphore fChannelRemoved; // released for each channel removed while closing: the close wait looks again
    std::atomic<bool> fClosing { false };
};

// The links a process accepted on its own endpoint. Owner: the module that listens, which declares it after its
// manager. Each link is served by the manager; the owner's end handler, which runs on the link's thread as it
// ends, removes it from the manager. The link objects are freed here: the finished ones when the next link comes,
// the rest by freeAll (the destructor too), once the owner has closed the manager's links.
class TIpcAcceptedLinks
{
public:
    explicit TIpcAcceptedLinks(TIpcManager& aManager) : fManager(aManager) {}
    ~TIpcAcceptedLinks() { freeAll(); }
    Q_DISABLE_COPY(TIpcAcceptedLinks)

    // Serves an accepted connection as a link. While the manager closes, the link never starts and is freed with
    // the others.
    void adopt(qintptr aDescriptor, const std::function<void(TIpcChannel&)>& aOnEnd,
               QThread::Priority aPriority = QThread::InheritPriority);
    // Frees every link; each destructor awaits a thread that has only its last steps left.
    void freeAll();

private:
    TIpcManager& fManager;
    QMutex fLock;
    QList<TIpcChannel*> fChannels;
};
