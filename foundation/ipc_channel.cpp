// TIpcChannel: connect or adopt, hand the link to the owner's handler, report its end.
#include "ipc_channel.h"

#include <QMutexLocker>
#include <QScopeGuard>

#include <memory>

#include "ipc_socket.h"
#include "my_message.h"

namespace {
constexpr int ConnectWaitMs = 5000;
}

TIpcChannel::TIpcChannel(qintptr aDescriptor, const QString& aServerName, QObject* aParent)
    : TSocketOwnerThread(aParent)
    , fDescriptor(aDescriptor < 0 ? TMySocketBase::NoDescriptor : aDescriptor)
    , fServerName(aServerName)
{
}

TIpcChannel::~TIpcChannel()
{
    requestStop();
    wait();
}

void TIpcChannel::sendMsg(TMyMessage* aMsg)
{
    if (!aMsg)
        return;
    QByteArray text;
    aMsg->serialize(text);
    {
        QMutexLocker lock(&fQueueLock);
        fQueue.append(qMakePair(aMsg->code, text));
    }
    wakePause();
}

void TIpcChannel::myTerminate()
{
    fTerminate = true;
    wakePause();
    // A handler that waits on the link's socket (for a record, say) looks at the end too.
    if (TMySocketBase* socket = heldSocket())
        socket->wakeWaiters();
}

QList<QPair<int, QByteArray>> TIpcChannel::takeQueued()
{
    QMutexLocker lock(&fQueueLock);
    QList<QPair<int, QByteArray>> queued;
    queued.swap(fQueue);
    return queued;
}

void TIpcChannel::run()
{
    auto socket = std::make_unique<TIpcSocket>();
    if (fDescriptor != TMySocketBase::NoDescriptor)
        socket->setDescriptor(fDescriptor);
    else
        socket->setHost(fServerName);
    fSocket = socket.get();
    holdSocket(fSocket);
    // The socket goes last; its destruction stops its thread.
    const auto release = qScopeGuard([this] {
        holdSocket(nullptr);
        fSocket = nullptr;
    });

    socket->start();
    if (socket->waitConnected(ConnectWaitMs))
        emit process(*this);
    emit disconnectEvent(*this);
}
