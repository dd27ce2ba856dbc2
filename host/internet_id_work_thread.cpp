// TInternetIdWorkThread: the work connection's exchange with the server, then the hand-off to the viewer road.
#include "internet_id_work_thread.h"

#include "common_utils.h"
#include "internet_id_manager.h"
#include "my_message.h"
#include "tcp_socket.h"
#include "version.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QMutexLocker>
#include <QNetworkInterface>
#include <QScopeGuard>

namespace InternetIdWire {

namespace {

// How often a connect in progress looks whether its caller was stopped.
constexpr int ConnectCheckMs = 50;

} // namespace

void SocketStopper::operator()(TTCPSocket* aSocket) const
{
    aSocket->requestInterruption();
    aSocket->myTerminate();
    aSocket->wait();
    delete aSocket;
}

Socket connectTo(const QString& aHost, int aPort, int aWaitMs, const std::function<void(TTCPSocket&)>& aStarted)
{
    Socket socket(new TTCPSocket);
    socket->setHost(aHost);
    socket->setPort(static_cast<quint16>(aPort));
    socket->start();
    if (aStarted)
        aStarted(*socket);
    // The calling connection thread's stop also ends the wait, so that its owner never waits out a connect.
    const QDeadlineTimer deadline(aWaitMs);
    QThread* caller = QThread::currentThread();
    while (!socket->waitConnected(ConnectCheckMs)) {
        if (deadline.hasExpired() || caller->isInterruptionRequested() || socket->isFinished()
            || socket->isTerminated()) {
            socket.reset();
            break;
        }
    }
    return socket;
}

bool writeMessage(TMySocketBase& aSocket, TMyMessage& aMsg)
{
    QByteArray bytes;
    if (!aMsg.serialize(bytes))
        return false;
    return aSocket.writeInt64(bytes.size(), TByteOrder::LittleEndian) && aSocket.writeData(bytes);
}

bool readMessage(TMySocketBase& aSocket, TMyMessage& aMsg)
{
    qint64 length = 0;
    if (!aSocket.readInt64(length, TByteOrder::LittleEndian) || length < 1 || length > MaxMessageLength)
        return false;
    QByteArray bytes;
    if (!aSocket.readData(length, bytes))
        return false;
    aMsg.unSerialize(bytes);
    return true;
}

void fillHello(TMyMessage& aMsg, HelloKind aKind, const QString& aPinHash, const QByteArray& aVersion)
{
    aMsg.code = 1;
    aMsg.int_param = aKind;
    aMsg.string_param_2 = aPinHash;
    aMsg.data = aVersion;
}

QByteArray currentVersion()
{
    TVersion* version = TVersion::current();
    QMutexLocker lock(version->mutex());
    QByteArray bytes;
    version->serialize(bytes);
    return bytes;
}

} // namespace InternetIdWire

TInternetIdWorkThread::TInternetIdWorkThread(TInternetIdManager& aManager, bool aDefaultServer, QString aAddress,
                                             int aPort, QString aPinHash, QObject* aParent)
    : QThread(aParent)
    , fManager(aManager)
    , fDefaultServer(aDefaultServer)
    , fAddress(aAddress)
    , fPort(aPort)
    , fPinHash(aPinHash)
{
}

QStringList TInternetIdWorkThread::getLocalIpAddressList()
{
    QStringList ipv4;
    QStringList ipv6;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& iface : interfaces) {
        const auto entries = iface.addressEntries();
        for (const QNetworkAddressEntry& entry : entries) {
            const QHostAddress ip = entry.ip();
            if (ip.isLoopback())
                continue;
            if (ip.protocol() == QAbstractSocket::IPv4Protocol)
                ipv4.append(ip.toString());
            else if (ip.protocol() == QAbstractSocket::IPv6Protocol)
                ipv6.append(QHostAddress(ip.toIPv6Address()).toString()); // the address alone, no scope
        }
    }
    return ipv4 + ipv6;
}

void TInternetIdWorkThread::stop()
{
    requestInterruption();
    QMutexLocker lock(&fSocketLock);
    if (fSocket)
        fSocket->myTerminate();
}

void TInternetIdWorkThread::run()
{
    fManager.addWorkThread(this);
    const auto unlist = qScopeGuard([this] { fManager.removeWorkThread(this); });

    InternetIdWire::Socket socket = openSocket(fPort);
    if (!socket && fDefaultServer && !isInterruptionRequested())
        socket = openSocket(FallbackPort);
    // Runs before the socket goes, so a stop never reaches a freed socket.
    const auto unpublish = qScopeGuard([this] { publishSocket(nullptr); });
    if (!socket || !exchange(*socket)) {
        requestInterruption();
        return;
    }
    emit processConnection(*socket);
}

InternetIdWire::Socket TInternetIdWorkThread::openSocket(int aPort)
{
    InternetIdWire::Socket socket = InternetIdWire::connectTo(fAddress, aPort, ConnectWaitMs, [this](TTCPSocket& aSocket) {
        publishSocket(&aSocket);
        if (isInterruptionRequested())
            aSocket.myTerminate();
    });
    if (!socket)
        publishSocket(nullptr);
    return socket;
}

void TInternetIdWorkThread::publishSocket(TMySocketBase* aSocket)
{
    QMutexLocker lock(&fSocketLock);
    fSocket = aSocket;
}

bool TInternetIdWorkThread::exchange(TMySocketBase& aSocket)
{
    TMyMessage hello;
    InternetIdWire::fillHello(hello, InternetIdWire::HelloWork, fPinHash, InternetIdWire::currentVersion());
    if (!InternetIdWire::writeMessage(aSocket, hello))
        return false;

    TMyMessage reply;
    if (!InternetIdWire::readMessage(aSocket, reply) || reply.code != 1)
        return false;
    TVersion serverVersion;
    serverVersion.unSerialize(reply.data);
    if (serverVersion.version < MinServerVersion)
        return false;

    TMyMessage unused;
    if (!InternetIdWire::readMessage(aSocket, unused))
        return false;

    int keyLength = 0;
    if (!aSocket.readInt32(keyLength, TByteOrder::BigEndian) || keyLength < 0 || keyLength > InternetIdWire::MaxRelayKeyLength)
        return false;
    QByteArray keyBytes;
    if (!aSocket.readData(keyLength, keyBytes))
        return false;
    const QString relayKey = TCommonUtils::utf16ByteArrayToString(keyBytes);

    const QByteArray addresses = TCommonUtils::saveTextAsStringListUtf16(getLocalIpAddressList());
    if (!aSocket.writeInt32(addresses.size(), TByteOrder::BigEndian) || (!addresses.isEmpty() && !aSocket.writeData(addresses)))
        return false;

    int acknowledgement = 0;
    if (!aSocket.readInt32(acknowledgement, TByteOrder::BigEndian))
        return false;

    const QByteArray value = TCommonUtils::stringToUtf16ByteArray(fManager.checkIpValue(relayKey));
    return aSocket.writeInt32(value.size(), TByteOrder::BigEndian) && (value.isEmpty() || aSocket.writeData(value));
}
