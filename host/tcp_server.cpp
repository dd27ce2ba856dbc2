// The viewer TCP listener: every accepted connection runs on a connection thread of its own.
#include "tcp_server.h"

#include "address_prefix.h"
#include "connection_road.h"
#include "tcp_server_thread.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int ShutdownTimeout = 20000;

// The network an accepted connection comes from, read from its descriptor.
QString sourceOf(qintptr aDescriptor)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (::getpeername(static_cast<int>(aDescriptor), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return QString();
    return TAddressPrefix::of(QHostAddress(reinterpret_cast<const sockaddr*>(&address)));
}

} // namespace

TTcpServer::TTcpServer(TConnectionRoad& aRoad, QObject* aParent)
    : QTcpServer(aParent)
    , fRoad(aRoad)
{
    // The framework stops accepting for good after such a failure; every viewer after it would be refused.
    connect(this, &QTcpServer::acceptError, this, &TTcpServer::acceptErrorHandler);
}

TTcpServer::~TTcpServer()
{
    stopConnections(ShutdownTimeout);
}

void TTcpServer::incomingConnection(qintptr aSocketDescriptor)
{
    if (fStopping) {
        ::close(static_cast<int>(aSocketDescriptor));
        return;
    }
    auto* thread = new TTcpServerThread(aSocketDescriptor, this, fRoad);
    if (!fRoad.admission().admit(thread, sourceOf(aSocketDescriptor), [thread] { thread->requestStop(); })) {
        ::close(static_cast<int>(aSocketDescriptor));
        delete thread;
        return;
    }
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    {
        QMutexLocker lock(&fThreadsLock);
        fThreads.insert(thread);
    }
    thread->start();
}

bool TTcpServer::stopConnections(int aTimeout)
{
    fStopping = true;
    close();
    QList<TTcpServerThread*> threads;
    {
        QMutexLocker lock(&fThreadsLock);
        threads = fThreads.values();
    }
    for (TTcpServerThread* thread : threads)
        thread->requestStop();
    const QDeadlineTimer deadline(aTimeout);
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
