// One direct viewer connection on a thread of its own, and the road that every viewer connection runs.
#include "tcp_server_thread.h"

#include "auth_protocol.h"
#include "global_const.h"
#include "global_host.h"
#include "host_module.h"
#include "host_session.h"
#include "host_session_manager.h"
#include "my_encryption.h"
#include "my_message.h"
#include "tcp_server.h"
#include "tcp_socket.h"

#include <QMutexLocker>
#include <QScopeGuard>

namespace {

constexpr int ConnectTimeout = 5000;
const QString IdLineTerminator = QStringLiteral("\r\n");

} // namespace

TTcpServerThread::TTcpServerThread(qintptr aSocketDescriptor, TTcpServer* aServer)
    : QThread(nullptr)
    , fSocketDescriptor(aSocketDescriptor)
    , fServer(aServer)
{
}

TTcpServerThread::~TTcpServerThread()
{
    if (fServer)
        fServer->forgetConnection(this);
}

void TTcpServerThread::stop()
{
    requestInterruption();
    QMutexLocker lock(&fSocketLock);
    if (fSocket)
        fSocket->myTerminate();
}

void TTcpServerThread::run()
{
    TTCPSocket socket;
    socket.setDescriptor(fSocketDescriptor);
    socket.start();
    {
        QMutexLocker lock(&fSocketLock);
        fSocket = &socket;
    }
    const auto forget = qScopeGuard([this] {
        QMutexLocker lock(&fSocketLock);
        fSocket = nullptr;
    });
    if (isInterruptionRequested())
        socket.myTerminate();
    if (socket.waitConnected(ConnectTimeout))
        emit process(socket);
    socket.myTerminate();
}

void TConnectionRoad::processConnection(THostModule& aModule, TMySocketBase& aSocket)
{
    const auto closeConnection = qScopeGuard([&aSocket] { aSocket.myTerminate(); });

    quint32 version = 0;
    if (!aSocket.readInt32(version, TByteOrder::BigEndian) || version < MinProtocolVersion)
        return;
    int cascade = 0;
    if (!aSocket.readInt32(cascade, TByteOrder::BigEndian))
        return;
    if (aModule.processCascadeConnection(aSocket, cascade))
        return;
    aModule.processConnectionChannel(aSocket, aSocket.isServerSide());
}

void TConnectionRoad::processConnectionChannel(THostModule& aModule, TMySocketBase& aSocket, bool aIncoming)
{
    int type = 0;
    if (!aSocket.readInt32(type, TByteOrder::BigEndian))
        return;
    if (type == ChannelCheckIp) {
        aModule.transportCheckIp(aSocket);
        return;
    }
    QString line;
    if (!aSocket.readLn(line, IdLineTerminator))
        return;
    const QString id = line.trimmed();
    THostSession* session = TGlobalHost::fSessionManager.getSessionById(id, false);

    if (type != ChannelAuth) {
        if (!session || !proveSessionKey(aSocket, *session))
            return;
    }
    aModule.sendAccessRights(aSocket, type, session);
    switch (type) {
    case ChannelScreen:
        aModule.transportScreen(aSocket, session);
        break;
    case ChannelCommand:
        aModule.transportCmd(aSocket, session);
        break;
    case ChannelAuth:
        TAuthProtocol::serveChannel(aSocket, id, session, aIncoming, TGlobalHost::fSessionManager);
        break;
    case ChannelLogOff:
        aModule.transportLogOff(aSocket, session);
        break;
    default:
        break;
    }
}

bool TConnectionRoad::proveSessionKey(TMySocketBase& aSocket, THostSession& aSession)
{
    int length = 0;
    if (!aSocket.readInt32(length, TByteOrder::BigEndian) || length <= 0 || length > MaxProofLength)
        return false;
    QByteArray proof;
    if (!aSocket.readData(length, proof))
        return false;

    const quint32 keyHandle = aSession.keyHandle;
    // A proof that does not decrypt gets the same answer as one that decrypts to another text, so
    // that the answer tells a peer nothing about the padding of what it sent.
    QString text;
    if (!TMyEncryption::decryptStrUtf16(keyHandle, proof, text) || text != GlobalConst::R_AUTH_TEST_PHRASE) {
        aSocket.writeInt32(0, TByteOrder::BigEndian);
        return false;
    }
    QByteArray answer;
    if (!TMyEncryption::encryptStrUtf16(keyHandle, GlobalConst::R_AUTH_TEST_PHRASE, answer))
        return false;
    if (!aSocket.writeInt32(answer.size(), TByteOrder::BigEndian) || !aSocket.writeData(answer))
        return false;

    int acknowledgement = 0;
    return aSocket.readInt32(acknowledgement, TByteOrder::BigEndian) && acknowledgement != 0;
}

void TConnectionRoad::transportLogOff(TMySocketBase& aSocket, THostSession& aSession)
{
    int ignored = 0;
    if (!aSocket.readInt32(ignored, TByteOrder::BigEndian))
        return;
    // Only the session this connection proved is ended; a newer session that took the same id after
    // this one ended is not this viewer's to end.
    THostSessionManager& registry = TGlobalHost::fSessionManager;
    {
        QMutexLocker lock(registry.mutex());
        // While this session is live it is the only live one of its id, so ending the id ends it alone.
        if (aSession.deletedTime.load() == 0)
            registry.deleteSession(aSession.id, false);
    }
    aSocket.writeInt32(1, TByteOrder::BigEndian);
}

void TConnectionRoad::transportCheckIp(TMySocketBase& aSocket)
{
    int length = 0;
    if (!aSocket.readInt32(length, TByteOrder::BigEndian) || length > MaxCheckIpLength)
        return;
    QByteArray data;
    if (!aSocket.readData(length, data))
        return;
    TMyMessage message;
    message.unSerialize(data);
    const QString key = message.string_param;
    const QString value = message.string_param_2;
    const QChar separator = QLatin1Char('=');
    if (key.isEmpty() || value.isEmpty() || key.contains(separator) || value.contains(separator))
        return;
    TGlobalHost::fInternetIdManager.setCheckIpValue(key, value);
}
