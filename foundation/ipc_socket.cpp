// TIpcSocket: connect to a local server name or adopt an accepted local descriptor.
#include "ipc_socket.h"

#include <QLocalSocket>
#include <QScopeGuard>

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
        if (!device->setSocketDescriptor(fDescriptor, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
            requestInterruption();
            return;
        }
    } else {
        device->connectToServer(fHost, QIODevice::ReadWrite);
        if (!device->waitForConnected(fConnectTimeout)) {
            requestInterruption();
            return;
        }
    }
    runEventLoop();
}

void TIpcSocket::applyDeviceReadBufferSize(qint64 aBytes)
{
    if (fDevice)
        static_cast<QLocalSocket*>(fDevice)->setReadBufferSize(aBytes);
}
