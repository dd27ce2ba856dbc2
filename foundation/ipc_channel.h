// One local link between two of the program's processes, run on a thread of its own.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QRecursiveMutex>
#include <QSemaphore>
#include <QString>

#include <atomic>

#include "socket_owner_thread.h"

class TIpcSocket;
class TMyMessage;

// Owner: the module or window that creates it, adds it to its TIpcManager and starts it; the owner's
// disconnect handler removes it from the manager. Stop: myTerminate, which cuts the pump's pause between rounds
// short, or requestStop(), which also ends the link's socket so that a read in progress (the hello, say) fails at once.
// The thread ends after disconnectEvent; the object outlives it and is freed by its owner afterwards.
class TIpcChannel : public TSocketOwnerThread
{
    Q_OBJECT
public:
    // aDescriptor: an accepted local connection to adopt, or -1 to connect to aServerName.
    TIpcChannel(qintptr aDescriptor, const QString& aServerName, QObject* aParent = nullptr);
    ~TIpcChannel() override;

    // Serialises the message now and queues it for the link; the caller keeps the message.
    void sendMsg(TMyMessage* aMsg);
    void myTerminate();
    bool isTerminateRequested() const { return fTerminate.load() || isStopRequested(); }
    // The pump's pause between rounds: aMs, or less when a stop comes.
    void pauseRound(int aMs) { fRoundWake.tryAcquire(1, aMs); }
    // The socket of the running link; null outside run. For handlers, which run on this thread.
    TIpcSocket* currentSocket() const { return fSocket; }
    // Everything queued so far, oldest first; the queue is left empty.
    QList<QPair<int, QByteArray>> takeQueued();

signals:
    void process(TIpcChannel& aChannel);
    void disconnectEvent(TIpcChannel& aChannel);

protected:
    void run() override;
    void stopRequested() override
    {
        fRoundWake.release();
        TSocketOwnerThread::stopRequested();
    }

private:
    QRecursiveMutex fQueueLock;
    const qintptr fDescriptor;
    const QString fServerName;
    TIpcSocket* fSocket = nullptr;
    QList<QPair<int, QByteArray>> fQueue;
    std::atomic<bool> fTerminate { false };
    QSemaphore fRoundWake;
};
