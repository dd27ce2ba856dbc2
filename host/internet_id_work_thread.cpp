// TInternetIdWorkThread: the work connection's exchange with the server, then the viewer road on its socket.
#include "internet_id_work_thread.h"

#include "common_utils.h"
#include "internet_id_manager.h"
#include "my_message.h"
#include "scrypt.h"
#include "tcp_socket.h"
#include "version.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QScopeGuard>

TInternetIdWorkThread::TInternetIdWorkThread(TInternetIdManager& aManager, bool aDefaultServer, QString aAddress,
                                             int aPort, QString aPinHash, QObject* aParent)
    : TSocketOwnerThread(aParent)
    , fManager(aManager)
    , fDefaultServer(aDefaultServer)
    , fAddress(aAddress)
    , fPort(aPort)
    , fPinHash(aPinHash)
{
}

// Collects the two families in separate lists so that IPv4 always comes before IPv6, whatever
// order the interfaces are listed in.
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
            // Rebuilding an IPv6 address from its 16 raw bytes drops the scope, so "fe80::1%eth0"
            // is reported as "fe80::1".
            if (ip.protocol() == QAbstractSocket::IPv4Protocol)
                ipv4.append(ip.toString());
            else if (ip.protocol() == QAbstractSocket::IPv6Protocol)
                ipv6.append(QHostAddress(ip.toIPv6Address()).toString()); // the address alone, no scope
        }
    }
    return ipv4 + ipv6;
}

void TInternetIdWorkThread::run()
{
    const auto giveBackMemory = qScopeGuard([] { TSCrypt::releaseFreeMemory(); });
    // Listed by the manager that started it; leaving the list is its last use of the manager.
    const auto unlist = qScopeGuard([this] { fManager.removeWorkThread(this); });

    // The fallback port is tried only for the default server, and only when no stop came during
    // the first connect.
    InternetIdWire::Socket socket = openSocket(fPort);
    if (!socket && fDefaultServer && !isStopRequested())
        socket = openSocket(FallbackPort);
    // Runs before the socket goes, so a stop never reaches a freed socket.
    const auto unpublish = qScopeGuard([this] { holdSocket(nullptr); });
    // The guards unwind in reverse order: the socket is unpublished first, then stopped and freed,
    // then the thread leaves the manager's list, and last the hashing memory is released.
    if (!socket || !exchange(*socket)) {
        requestStop();
        return;
    }
    // Returns when the viewer road ends on this socket; the guards above then tear everything
    // down.
    fManager.serveRelayed(*socket);
}

InternetIdWire::Socket TInternetIdWorkThread::openSocket(int aPort)
{
    return InternetIdWire::connectTo(fAddress, aPort, ConnectWaitMs,
                                     [this](TTCPSocket* aSocket) { holdSocket(aSocket); });
}

// Any failed read or write returns false at once, and the connection is then dropped.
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
    // This message is read in full only so that the relay key's length starts at the right byte.
    if (!InternetIdWire::readMessage(aSocket, unused))
        return false;

    int keyLength = 0;
    // The length is bounded before the read, so that readData never asks for more than 64 KiB.
    if (!aSocket.readInt32(keyLength, TByteOrder::BigEndian) || keyLength < 0
        || keyLength > InternetIdWire::MaxRelayKeyLength)
        return false;
    QByteArray keyBytes;
    if (!aSocket.readData(keyLength, keyBytes))
        return false;
    const QString relayKey = TCommonUtils::utf16ByteArrayToString(keyBytes);

    const QByteArray addresses = TCommonUtils::saveTextAsStringListUtf16(getLocalIpAddressList());
    // An empty list goes out as the length 0 alone, with no data write.
    if (!aSocket.writeInt32(addresses.size(), TByteOrder::BigEndian)
        || (!addresses.isEmpty() && !aSocket.writeData(addresses)))
        return false;

    int acknowledgement = 0;
    // Only a failed read matters here; the word's value is not looked at.
    if (!aSocket.readInt32(acknowledgement, TByteOrder::BigEndian))
        return false;

    // The manager derives the value from the relay key; an empty value is sent as the length 0
    // alone.
    const QByteArray value = TCommonUtils::stringToUtf16ByteArray(fManager.checkIpValue(relayKey));
    return aSocket.writeInt32(value.size(), TByteOrder::BigEndian) && (value.isEmpty() || aSocket.writeData(value));
}
