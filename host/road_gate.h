// Accepted viewer connections until each has sent its connection preamble: held by their descriptor alone.
#pragma once

#include <QDeadlineTimer>
#include <QHash>
#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QVector>

#include <atomic>

#include "descriptor_budget.h"
#include "stoppable_thread.h"
#include "wake_descriptor.h"

class TConnectionRoad;
class TTcpServerThread;

// What the gate needs of the listener that hands it connections; called from the gate's thread.
class TRoadGateListener
{
public:
    virtual ~TRoadGateListener() = default;
    // A connection that the gate ended before its thread started: its thread object goes.
    virtual void disposeConnection(TTcpServerThread* aThread) = 0;
    // The gate has caught up: the listener accepts again.
    virtual void acceptAgain() = 0;
};

// The listener hands every accepted connection over and goes straight back to accepting; here, on a thread of its
// own, each takes its place on the road. Until its preamble (protocol version, cascade identifier, channel type)
// has arrived it costs a descriptor and no thread, the road knows it as idle, and ending it is closing it; then
// its connection thread starts, and one that names a known channel counts as at work. The preamble is only looked
// at here: the road reads it again from the connection. As the connection's own reads would, the gate ends one
// from which no new byte has come for the read time-out. Those that find no room on the road (it holds twice its
// caps with the ended connections that have not gone yet, or none on it may go yet) wait here until room comes,
// and are let on network by network: first the one whose network has fewest on the road, so that a network
// without a place never waits behind the others' returns.
// Owner: the TTcpServer, which hands connections over from its own thread and starts the gate with itself.
// Stop request: requestStop(); the gate then closes every connection it still holds. Awaited by: the owner's
// stopConnections(), and the destructor.
class TRoadGate : public TStoppableThread
{
    Q_OBJECT
public:
    // Handed over and not yet taken, or waiting for room, at most this many; the listener stops accepting
    // meanwhile, and the kernel's queue keeps the rest.
    static constexpr int MaxPending = TDescriptorBudget::ForGate;

    TRoadGate(TRoadGateListener& aListener, TConnectionRoad& aRoad);
    ~TRoadGate() override;

    // Starts the gate's thread and returns once it runs, so that what a thread's start takes from the process
    // (its event dispatcher's descriptor) is taken before the first accept, never in a race with the connections.
    // False, and nothing running, when the gate got no descriptors of its own to wait on or no thread.
    bool startAndAwait();

    // From the listener's thread: aThread's connection, accepted on aDescriptor and not started; the gate owns
    // both from now on. False when the listener is to stop accepting until the gate asks it to go on.
    bool hand(TTcpServerThread* aThread, qintptr aDescriptor);
    // A connection held here was asked to stop, or room came: the gate looks again.
    void wake();

protected:
    void run() override;
    void stopRequested() override { wake(); }

private:
    struct THeld
    {
        TTcpServerThread* thread = nullptr;
        int descriptor = -1;
        QString source;
        // What the peer had sent at the last look, and until when it may send its next byte.
        int seen = 0;
        QDeadlineTimer readDeadline;
    };

    // All on the gate's thread.
    // The handed connections join those that wait, and as many as the road has room for are let on.
    void takeHanded();
    void admitWaiting();
    // false when the road holds twice its caps: aHeld waits.
    bool admit(const THeld& aHeld);
    // Looks at what aDescriptor's peer has sent: a whole preamble starts the connection, a refused version or a
    // close ends it.
    void examine(int aDescriptor, bool aPeerClosed);
    void startConnection(const THeld& aHeld, int aChannelType);
    void end(const THeld& aHeld);
    // Ends those asked to stop, and those whose peer has been silent for the read time-out; the time until the
    // next such silence ends, in ms (-1: none).
    int endStopped();
    void closeAll();
    void countPending();

    TRoadGateListener& fListener;
    TConnectionRoad& fRoad;
    int fEpoll = -1;
    TWakeDescriptor fWake;
    // Released as run() begins.
    QSemaphore fRunning;
    static constexpr int StartLookMs = 100;
    // Listed on the road, waiting for their preamble; by descriptor.
    QHash<int, THeld> fHeld;
    // Not listed yet: the road had no room. In order of arrival.
    QVector<THeld> fWaiting;
    std::atomic<int> fWaitingCount { 0 };

    QMutex fHandedLock;
    QVector<THeld> fHanded;      // under fHandedLock
    int fPending = 0;            // under fHandedLock: handed and waiting
    bool fListenerPaused = false; // under fHandedLock
};
