// TTCPSocket: connect out or adopt an accepted descriptor, then serve reads, writes and the TLS handshake.
#include "tcp_socket.h"

#include "name_lookup.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QMutexLocker>
#include <QNetworkInterface>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

namespace {

// How often a name lookup in progress is looked at; a stop ends the wait at once.
constexpr int LookupCheckMs = 50;

} // namespace

TTCPSocket::TTCPSocket() = default;

TTCPSocket::~TTCPSocket()
{
    stopThread();
}

QSslSocket* TTCPSocket::sslDevice() const
{
    return static_cast<QSslSocket*>(fDevice);
}

bool TTCPSocket::canUseDevice() const
{
    return fDevice && !isStopRequested() && isConnected() && !isTerminated();
}

void TTCPSocket::run()
{
    auto* device = new QSslSocket;
    attachDevice(device);
    const auto retire = qScopeGuard([this] { retireDevice(); });

    fServerSide = fDescriptor != NoDescriptor;
    if (fServerSide && !device->setSocketDescriptor(fDescriptor, QAbstractSocket::ConnectedState,
                                                     QIODevice::ReadWrite)) {
        requestStop();
        return;
    }
    // Known now only for an adopted connection; a connection made here keeps an empty peer address.
    const QString peer = device->peerAddress().isNull() ? QString() : device->peerAddress().toString();

    connect(device, &QSslSocket::encrypted, this, &TTCPSocket::encryptedHandler, Qt::DirectConnection);
    // Delivered through the creating thread's event loop; the threads that create sockets run none, so the
    // peer's close alone does not end the connection.
    connect(device, &QAbstractSocket::disconnected, this, &TMySocketBase::disconnectedHandler);
    connect(device, &QAbstractSocket::disconnected, this, &TMySocketBase::peerClosedHandler, Qt::DirectConnection);
    device->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    if (!fServerSide) {
        if (!connectOut(*device)) {
            requestStop();
            return;
        }
    }
    device->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    const QHostAddress local = device->localAddress();
    QString localText;
    if (local.protocol() == QAbstractSocket::IPv4Protocol)
        localText = local.toString();
    else if (local.protocol() == QAbstractSocket::IPv6Protocol)
        localText = QHostAddress(local.toIPv6Address()).toString(); // without a scope
    setAddresses(peer, localText);
    runEventLoop();
}

bool TTCPSocket::connectStopped(const QDeadlineTimer& aDeadline) const
{
    return isTerminated() || isStopRequested() || aDeadline.hasExpired();
}

bool TTCPSocket::connectOut(QSslSocket& aDevice)
{
    const QDeadlineTimer deadline(fConnectTimeout);
    QList<QHostAddress> addresses;
    const QHostAddress literal(fHost);
    if (!literal.isNull()) {
        addresses.append(literal);
    } else {
        // Neither the lookup nor the connect holds up a stop: the owner's wait for this thread stays short even
        // while a name server does not answer or a peer does not take the connection.
        TNameLookup lookup(fHost);
        while (!lookup.isDone()) {
            if (connectStopped(deadline))
                return false;
            pause(static_cast<int>(qMin<qint64>(LookupCheckMs, deadline.remainingTime())));
        }
        addresses = lookup.addresses();
        aDevice.setPeerVerifyName(fHost);
    }
    for (const QHostAddress& address : qAsConst(addresses)) {
        if (connectStopped(deadline))
            return false;
        aDevice.connectToHost(address, fPort, QIODevice::ReadWrite);
        // The loop ends with the connect's outcome, at the deadline, or with a stop: myTerminate quits this
        // thread's event loops, this one too, and one that has not begun yet ends at once.
        QEventLoop loop;
        QTimer timeUp;
        timeUp.setSingleShot(true);
        connect(&timeUp, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(&aDevice, &QAbstractSocket::stateChanged, &loop, [&loop](QAbstractSocket::SocketState aState) {
            if (aState == QAbstractSocket::ConnectedState || aState == QAbstractSocket::UnconnectedState)
                loop.quit();
        });
        timeUp.start(static_cast<int>(qMax<qint64>(deadline.remainingTime(), 0)));
        if (aDevice.state() == QAbstractSocket::ConnectingState && !connectStopped(deadline))
            loop.exec();
        if (aDevice.state() == QAbstractSocket::ConnectedState)
            return true;
        aDevice.abort();
    }
    return false;
}

bool TTCPSocket::internalWriteData(QByteArray& aData)
{
    if (!TMySocketBase::internalWriteData(aData))
        return false;
    sslDevice()->flush();
    return true;
}

void TTCPSocket::internalDoHandshake()
{
    if (!canUseDevice())
        return;
    QSslSocket* device = sslDevice();
    const int role = fTlsRole.load();
    const bool asServer = role == RoleServer || (role == RoleBySide && fServerSide);
    QSslConfiguration config = device->sslConfiguration();
    config.setProtocol(QSsl::TlsV1_2OrLater);
    if (asServer) {
        QMutexLocker lock(&fCertMutex);
        config.setLocalCertificate(QSslCertificate(fCertificate, QSsl::Pem));
        config.setPrivateKey(QSslKey(fPrivateKey, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey));
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
    } else {
        // The peer's certificate is asked for, but a missing or invalid one does not stop the handshake.
        config.setPeerVerifyMode(QSslSocket::QueryPeer);
    }
    device->setSslConfiguration(config);
    if (asServer)
        device->startServerEncryption();
    else
        device->startClientEncryption();
}

void TTCPSocket::internalFlush()
{
    if (!canUseDevice())
        return;
    sslDevice()->flush();
    readyReadHandler(); // bytes the TLS layer already decrypted
}

void TTCPSocket::applyDeviceReadBufferSize(qint64 aBytes)
{
    if (fDevice)
        sslDevice()->setReadBufferSize(aBytes);
}

void TTCPSocket::encryptedHandler()
{
    if (!fDevice || isStopRequested() || !isConnected())
        return;
    QSslSocket* device = sslDevice();
    QMutexLocker lock(&fCertMutex);
    const bool encrypted = device->isEncrypted();
    if (encrypted) {
        const QSslCertificate peer = device->peerCertificate();
        fPeerCertificate = peer.isNull() ? QByteArray() : peer.toPem();
    }
    setEncrypted(encrypted);
}

QString TTCPSocket::getMacAddressByIp(QString aIp)
{
    const QString ip = aIp.trimmed();
    if (ip.isEmpty())
        return QString();
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& iface : interfaces) {
        if (!(iface.flags() & QNetworkInterface::IsUp))
            continue;
        const auto entries = iface.addressEntries();
        for (const QNetworkAddressEntry& entry : entries) {
            const QString text = entry.ip().toString();
            if (text.contains(ip) || ip.contains(text))
                return iface.hardwareAddress();
        }
    }
    return QString();
}
