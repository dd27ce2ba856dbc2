// The viewer TCP listener: every accepted connection runs on a connection thread of its own.
#include "tcp_server.h"

#include "tcp_server_thread.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <unistd.h>

namespace {

constexpr int ShutdownTimeout = 20000;

} // namespace

TTcpServer::TTcpServer(QObject* aParent)
    : QTcpServer(aParent)
{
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
    auto* thread = new TTcpServerThread(aSocketDescriptor, this);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(thread, &TTcpServerThread::process, this, &TTcpServer::process, Qt::DirectConnection);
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
        thread->stop();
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

void TTcpServer::forgetConnection(TTcpServerThread* aThread)
{
    QMutexLocker lock(&fThreadsLock);
    fThreads.remove(aThread);
}
