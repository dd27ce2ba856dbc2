// The viewer TCP listener: every accepted connection runs on a connection thread of its own.
#include "tcp_server.h"

#include "connection_road.h"
#include "road_gate.h"
#include "tcp_server_thread.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QMutexLocker>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int ShutdownTimeout = 20000;

} // namespace

TTcpServer::TTcpServer(TConnectionRoad& aRoad, QObject* aParent)
    : QTcpServer(aParent)
    , fRoad(aRoad)
    , fMaxPendingConnections(maxPendingConnections())
    , fGate(std::make_unique<TRoadGate>(static_cast<TRoadGateListener&>(*this), aRoad))
{
    // The framework stops accepting for good after such a failure; every viewer after it would be refused.
    connect(this, &QTcpServer::acceptError, this, &TTcpServer::acceptErrorHandler);
    fGateRunning = fGate->startAndAwait();
}

TTcpServer::~TTcpServer()
{
    stopConnections(ShutdownTimeout);
}

bool TTcpServer::listen(const QHostAddress& aAddress, quint16 aPort)
{
    // Nothing accepted could be served.
    if (!fGateRunning) {
        qWarning().noquote() << QStringLiteral("The viewer port is not opened: the process had no descriptor or "
                                               "thread left for the gate that takes its connections.");
        return false;
    }
    if (!QTcpServer::listen(aAddress, aPort))
        return false;
    // Listening again on a listening socket sets its queue anew; should that fail, the framework's queue stays.
    ::listen(static_cast<int>(socketDescriptor()), ListenBacklog);
    return true;
}

void TTcpServer::incomingConnection(qintptr aSocketDescriptor)
{
    if (fStopping) {
        ::close(static_cast<int>(aSocketDescriptor));
        return;
    }
    auto* thread = new TTcpServerThread(aSocketDescriptor, this, fRoad);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    {
        QMutexLocker lock(&fThreadsLock);
        fThreads.insert(thread);
    }
    // The gate is behind: no more accepts in this round, nor until it asks for them (a queue of no pending
    // connections stops the framework's accept loop at once); the kernel keeps the connections meanwhile.
    if (!fGate->hand(thread, aSocketDescriptor))
        setMaxPendingConnections(0);
}

void TTcpServer::acceptAgain()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            setMaxPendingConnections(fMaxPendingConnections);
            if (isListening() && !fStopping)
                resumeAccepting();
        },
        Qt::QueuedConnection);
}

void TTcpServer::disposeConnection(TTcpServerThread* aThread)
{
    QMetaObject::invokeMethod(
        this,
        [this, aThread] {
            {
                QMutexLocker lock(&fThreadsLock);
                // Deleted meanwhile by stopConnections().
                if (!fThreads.contains(aThread))
                    return;
            }
            delete aThread;
        },
        Qt::QueuedConnection);
}

void TTcpServer::wakeGate()
{
    fGate->wake();
}

bool TTcpServer::stopConnections(int aTimeout)
{
    fStopping = true;
    close();
    const QDeadlineTimer deadline(aTimeout);
    // The gate first: it starts no thread after this, and closes the connections it still holds.
    fGate->requestStop();
    fGate->wait();
    QList<TTcpServerThread*> threads;
    {
        QMutexLocker lock(&fThreadsLock);
        threads = fThreads.values();
    }
    for (TTcpServerThread* thread : threads)
        thread->requestStop();
    bool allFinished = true;
    for (TTcpServerThread* thread : threads) {
        if (thread->wait(deadline))
            delete thread;
        else
            allFinished = false;
    }
    return allFinished;
}

int TTcpServer::connectionCount() const
{
    QMutexLocker lock(&fThreadsLock);
    return fThreads.size();
}

void TTcpServer::acceptErrorHandler()
{
    QTimer::singleShot(AcceptRetryMs, this, [this] {
        if (isListening() && !fStopping)
            resumeAccepting();
    });
}

void TTcpServer::forgetConnection(TTcpServerThread* aThread)
{
    QMutexLocker lock(&fThreadsLock);
    fThreads.remove(aThread);
}
