// One local link between two of the program's processes, run on a thread of its own.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QRecursiveMutex>
#include <QString>

#include <atomic>

#include "socket_owner_thread.h"

class TIpcSocket;
class TMyMessage;

// Owner: the module or window that creates it, adds it to its TIpcManager and starts it; the owner's
// disconnect handler removes it from the manager. Stop: myTerminate, the link's own end, which the pump (or the
// owner's handler) notices between its steps, with the pause between rounds and a wait on the socket cut short
// (the socket's waiters are woken); or requestStop(), which also ends the link's socket so that a read in progress
// (the hello, say) fails at once. Awaited by: the owner; the thread ends after disconnectEvent, and the object
// outlives it and is freed by its owner afterwards.
class TIpcChannel : public TSocketOwnerThread
{
    Q_OBJECT
public:
    // aDescriptor: an accepted local connection to adopt, or -1 to connect to aServerName.
    TIpcChannel(qintptr aDescriptor, const QString& aServerName, QObject* aParent = nullptr);
    ~TIpcChannel() override;

    // Serialises the message now and queues it for the link, waking the pump; the caller keeps the message.
    void sendMsg(TMyMessage* aMsg);
    void myTerminate();
    bool isTerminateRequested() const { return fTerminate.load() || isStopRequested(); }
    // The pump's pause between rounds, on this channel's thread: aMs, or less when the link is ended or stopped.
    void pauseRound(int aMs) { pause(aMs); }
    // The same pause with no time limit: a queued message, wakeRound(), the link's end or a stop ends it.
    void awaitRound() { pauseUntil(QDeadlineTimer(QDeadlineTimer::Forever)); }
    // Ends the current or next pause: there is something for the pump to do.
    void wakeRound() { wakePause(); }
    // The socket of the running link; null outside run. For handlers, which run on this thread.
    TIpcSocket* currentSocket() const { return fSocket; }
    // Everything queued so far, oldest first; the queue is left empty.
    QList<QPair<int, QByteArray>> takeQueued();

signals:
    void process(TIpcChannel& aChannel);
    void disconnectEvent(TIpcChannel& aChannel);

protected:
    void run() override;

private:
    QRecursiveMutex fQueueLock;
    const qintptr fDescriptor;
    const QString fServerName;
    TIpcSocket* fSocket = nullptr;
    QList<QPair<int, QByteArray>> fQueue;
    std::atomic<bool> fTerminate { false };
};
