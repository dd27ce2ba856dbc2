// TIpcSocket: connect to a local server name of this user, or adopt an accepted local descriptor.
#include "ipc_socket.h"

#include <QLocalSocket>
#include <QScopeGuard>

#include "local_endpoint.h"
#include "local_peer.h"

TIpcSocket::TIpcSocket()
{
    fReadTimeout = 4000;
    fConnectTimeout = 2000;
}

TIpcSocket::~TIpcSocket()
{
    stopThread();
}

void TIpcSocket::run()
{
    auto* device = new QLocalSocket;
    attachDevice(device);
    const auto retire = qScopeGuard([this] { retireDevice(); });

    fServerSide = fDescriptor != NoDescriptor;
    // Delivered through the creating thread's event loop, as for TCP.
    connect(device, &QLocalSocket::disconnected, this, &TMySocketBase::disconnectedHandler);
    connect(device, &QLocalSocket::disconnected, this, &TMySocketBase::peerClosedHandler, Qt::DirectConnection);
    if (fServerSide) {
        // Accepted by a TIpcServer, which hands out this user's connections only.
        if (!device->setSocketDescriptor(fDescriptor, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
            requestStop();
            return;
        }
    } else {
        // A bare name is looked for only in this user's private folder; when that folder is refused, nowhere.
        const QString path = TLocalEndpoint::path(fHost);
        if (path.isEmpty()) {
            requestStop();
            return;
        }
        device->connectToServer(path, QIODevice::ReadWrite);
        if (!device->waitForConnected(fConnectTimeout) || !servedByThisUser(*device)) {
            requestStop();
            return;
        }
    }
    runEventLoop();
}

// Every link this process opens to a local endpoint passes here before a byte can cross it. A name given as a
// path outside the private folder can be bound first by anyone, so the kernel's record of who listens decides.
bool TIpcSocket::servedByThisUser(QLocalSocket& aDevice) const
{
    const TLocalPeer listener(aDevice.socketDescriptor());
    if (listener.isThisUser())
        return true;
    TLocalLinkWarnings::write(
        QStringLiteral("served|%1|%2").arg(aDevice.fullServerName(), listener.userKey()),
        QStringLiteral("Warning! Local endpoint %1 is served by another user (%2); the link is refused.")
            .arg(aDevice.fullServerName(), listener.describe()));
    return false;
}

void TIpcSocket::applyDeviceReadBufferSize(qint64 aBytes)
{
    if (fDevice)
        static_cast<QLocalSocket*>(fDevice)->setReadBufferSize(aBytes);
}
