// TSocketOwnerThread: the stop that ends the held socket.
#include "socket_owner_thread.h"

#include "my_socket_base.h"

#include <QMutexLocker>

TSocketOwnerThread::TSocketOwnerThread(QObject* aParent)
    : TStoppableThread(aParent)
{
}

void TSocketOwnerThread::stopRequested()
{
    QMutexLocker lock(&fSocketLock);
    if (fSocket)
        fSocket->myTerminate();
}

void TSocketOwnerThread::holdSocket(TMySocketBase* aSocket)
{
    QMutexLocker lock(&fSocketLock);
    fSocket = aSocket;
    // A stop that came before the socket existed still ends it.
    if (fSocket && isStopRequested())
        fSocket->myTerminate();
}

TMySocketBase* TSocketOwnerThread::heldSocket() const
{
    QMutexLocker lock(&fSocketLock);
    return fSocket;
}

TSocketOwnerThread::THold::THold(TSocketOwnerThread& aThread, TMySocketBase& aSocket)
    : fThread(aThread)
{
    fThread.holdSocket(&aSocket);
}

TSocketOwnerThread::THold::~THold()
{
    fThread.holdSocket(nullptr);
}
