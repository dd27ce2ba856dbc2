// The viewer TCP listener: every accepted connection runs on a connection thread of its own.
#pragma once

#include <QMutex>
#include <QSet>
#include <QTcpServer>

class TConnectionRoad;
class TTcpServerThread;

// Each accepted connection takes its place on the road before any thread is made for it, so that a flood of
// connections is held to the road's caps at the cost of a descriptor each; one that finds no place is closed at
// once. The connection's thread then runs the road itself.
class TTcpServer : public QTcpServer
{
    Q_OBJECT
public:
    // An accept that failed for want of a resource (descriptors, say) is tried again after this pause.
    static constexpr int AcceptRetryMs = 100;

    // aRoad outlives the listener and every connection it accepted.
    explicit TTcpServer(TConnectionRoad& aRoad, QObject* aParent = nullptr);
    // Stops listening, ends every running connection and awaits its thread.
    ~TTcpServer() override;

    // Stops listening, ends every running connection and waits, at most aTimeout ms in all, for their
    // threads; true when every one has finished. A thread that is still running stays tracked.
    bool stopConnections(int aTimeout);
    int connectionCount() const;

protected:
    void incomingConnection(qintptr aSocketDescriptor) override;

private:
    friend class TTcpServerThread;
    void forgetConnection(TTcpServerThread* aThread);
    void acceptErrorHandler();

    TConnectionRoad& fRoad;
    mutable QMutex fThreadsLock;
    QSet<TTcpServerThread*> fThreads;
    bool fStopping = false;
};
