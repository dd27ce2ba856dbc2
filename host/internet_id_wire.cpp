// InternetIdWire: connecting with a stop that is seen at once, and the length-framed messages of both connections.
#include "internet_id_wire.h"

#include "my_message.h"
#include "tcp_socket.h"
#include "version.h"

#include <QMutexLocker>

namespace InternetIdWire {

void SocketStopper::operator()(TTCPSocket* aSocket) const
{
    aSocket->requestStop();
    aSocket->wait();
    delete aSocket;
}

Socket connectTo(const QString& aHost, int aPort, int aWaitMs, const std::function<void(TTCPSocket*)>& aHold)
{
    Socket socket(new TTCPSocket);
    socket->setHost(aHost);
    socket->setPort(static_cast<quint16>(aPort));
    socket->start();
    if (aHold)
        aHold(socket.get());
    // The calling thread's stop ends the held socket, and with it this wait: its owner never waits out a connect.
    if (socket->waitConnected(aWaitMs))
        return socket;
    if (aHold)
        aHold(nullptr);
    socket.reset();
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
