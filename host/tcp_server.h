// The viewer TCP listener: every accepted connection runs on a connection thread of its own.
#pragma once

#include <QMutex>
#include <QSet>
#include <QTcpServer>

#include <memory>

#include "road_gate.h"

class TConnectionRoad;
class TTcpServerThread;

// The listener's own thread only accepts: each accepted connection goes at once to the road's gate, which gives it
// its place on the road and starts its connection thread once its preamble is there, so that a burst of viewers
// is accepted at the rate the kernel hands them over. The connection's thread then runs the road itself.
class TTcpServer : public QTcpServer, private TRoadGateListener
{
    Q_OBJECT
public:
    // An accept that failed for want of a resource (descriptors, say) is tried again after this pause.
    static constexpr int AcceptRetryMs = 100;
    // The kernel's queue of connections that are made but not yet accepted (it caps this at its somaxconn,
    // 4096 by default). The framework's own 50 leaves the rest of a burst of viewers to their SYN retries, a
    // second or more each.
    static constexpr int ListenBacklog = 4096;

    // aRoad outlives the listener and every connection it accepted.
    explicit TTcpServer(TConnectionRoad& aRoad, QObject* aParent = nullptr);
    // Stops listening, ends every running connection and awaits its thread.
    ~TTcpServer() override;

    // As QTcpServer::listen, with the deeper queue.
    bool listen(const QHostAddress& aAddress = QHostAddress::Any, quint16 aPort = 0);

    // Stops listening, ends every connection, waiting or running, and waits, at most aTimeout ms in all, for
    // their threads; true when every one has finished. A thread that is still running stays tracked.
    bool stopConnections(int aTimeout);
    // Connections accepted and not yet ended, waiting at the gate or running.
    int connectionCount() const;

protected:
    void incomingConnection(qintptr aSocketDescriptor) override;

private:
    friend class TTcpServerThread;
    void forgetConnection(TTcpServerThread* aThread);
    void acceptErrorHandler();
    // From the gate's thread; each passes the work on to the listener's own thread.
    void disposeConnection(TTcpServerThread* aThread) override;
    void acceptAgain() override;
    void wakeGate();

    TConnectionRoad& fRoad;
    const int fMaxPendingConnections;
    mutable QMutex fThreadsLock;
    QSet<TTcpServerThread*> fThreads;
    bool fStopping = false;
    std::unique_ptr<TRoadGate> fGate;
    bool fGateRunning = false;
};
