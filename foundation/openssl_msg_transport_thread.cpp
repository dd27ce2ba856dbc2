// TOpenSSLMsgTransportThread: TLS handshake, the hello, then alternating turns until one end closes.
#include "openssl_msg_transport_thread.h"

#include <QMutexLocker>

#include "tcp_socket.h"

namespace {
// The pause before each round, which paces the turns: longer on a channel that has been idle for a while.
constexpr int RoundSleepMs = 10;
constexpr int IdleSleepMs = 300;
constexpr qint64 IdleAfterMs = 1000;
constexpr qint64 LongIdleAfterMs = 2000;
constexpr int CloseWaitMs = 2000;
}

TOpenSSLMsgTransportThread::TOpenSSLMsgTransportThread(TTCPSocket& aSocket, bool aServer, QByteArray& aCertificate,
                                                       QByteArray& aPrivateKey)
    : fSocket(aSocket)
    , fServer(aServer)
{
    if (!aCertificate.isEmpty())
        fCertificate = aCertificate;
    if (!aPrivateKey.isEmpty())
        fPrivateKey = aPrivateKey;
}

TOpenSSLMsgTransportThread::~TOpenSSLMsgTransportThread()
{
    // Awaited even when isRunning() answers false: a thread in its last steps still runs them.
    requestStop();
    wait();
}

void TOpenSSLMsgTransportThread::requestClose()
{
    if (!fCloseRequested.exchange(true))
        wakePause();
}

void TOpenSSLMsgTransportThread::sendMsg(QByteArray& aMsg)
{
    if (aMsg.isEmpty())
        return;
    QMutexLocker lock(&fOutboundMutex);
    fOutbound.append(aMsg);
}

bool TOpenSSLMsgTransportThread::readMsg(QByteArray& aMsg)
{
    aMsg.clear();
    QMutexLocker lock(&fInboundMutex);
    if (fInbound.isEmpty())
        return false;
    aMsg = fInbound.takeFirst();
    return true;
}

QByteArray TOpenSSLMsgTransportThread::peerCertificate()
{
    QMutexLocker lock(&fInboundMutex);
    return fPeerCertificate;
}

bool TOpenSSLMsgTransportThread::fail(int aError)
{
    fLastError = aError;
    return false;
}

void TOpenSSLMsgTransportThread::run()
{
    fSocket.setTlsRole(fServer ? TTCPSocket::RoleServer : TTCPSocket::RoleClient);
    fSocket.setCertificate(fCertificate);
    fSocket.setPrivateKey(fPrivateKey);
    // A plain preamble may have left the device's read buffer at one byte; the handshake needs the normal one.
    // No plain byte may be taken meanwhile: it would be a byte of the peer's handshake.
    fSocket.setReadBudget(0);
    fSocket.setDeviceReadBufferSize(0);
    fSocket.doHandshake();
    if (!fSocket.waitForEncrypted(HandshakeTimeoutMs)) {
        fail(ErrorNoTls);
        return;
    }
    fSocket.setReadBudget(-1);
    fSocket.flush(); // also moves what the TLS layer has already decrypted into the inbound buffer
    {
        QMutexLocker lock(&fInboundMutex);
        fPeerCertificate = fSocket.realCertificate();
    }
    if (!exchangeHello())
        return;

    fClock.start();
    fLastReceived = fClock.elapsed();
    fReady = true;
    for (bool firstRound = true;; firstRound = false) {
        if (!mayGoOn() || !pauseBeforeRound())
            return;
        if (fCloseRequested.load() && !closeChannel())
            return;
        if (fServer || !firstRound) {
            bool peerClosed = false;
            if (!receiveTurn(peerClosed))
                return;
            if (peerClosed) {
                requestStop();
                return;
            }
        }
        if (!sendTurn())
            return;
    }
}

bool TOpenSSLMsgTransportThread::exchangeHello()
{
    int peer = 0;
    if (fServer) {
        if (!fSocket.readInt32(peer, TByteOrder::LittleEndian) || !fSocket.writeInt32(Hello, TByteOrder::LittleEndian))
            return fail(ErrorIo);
    } else {
        if (!fSocket.writeInt32(Hello, TByteOrder::LittleEndian) || !fSocket.readInt32(peer, TByteOrder::LittleEndian))
            return fail(ErrorIo);
    }
    fPeerHello = peer;
    return true;
}

bool TOpenSSLMsgTransportThread::mayGoOn() const
{
    return !isStopRequested() && fSocket.isConnected() && !fSocket.isStopRequested();
}

bool TOpenSSLMsgTransportThread::pauseBeforeRound()
{
    const qint64 idle = fClock.elapsed() - fLastReceived;
    int pauseMs = RoundSleepMs;
    if (idle > IdleAfterMs)
        pauseMs += IdleSleepMs;
    if (idle > LongIdleAfterMs)
        pauseMs += IdleSleepMs;
    return pause(pauseMs);
}

bool TOpenSSLMsgTransportThread::closeChannel()
{
    if (!fSocket.writeInt32(TurnClose, TByteOrder::LittleEndian))
        return fail(ErrorIo);
    // The peer's close alone does not end the socket, so this normally waits its whole time; a stop ends it early.
    if (!fSocket.waitDisconnected(CloseWaitMs)) {
        fSocket.myTerminate();
        return false;
    }
    return true; // gone early: the next read or write reports it
}

bool TOpenSSLMsgTransportThread::receiveTurn(bool& aPeerClosed)
{
    int command = 0;
    if (!fSocket.readInt32(command, TByteOrder::LittleEndian))
        return fail(ErrorIo);
    if (command == TurnClose) {
        aPeerClosed = true;
        return true;
    }
    if (command != TurnMessages)
        return true;
    for (;;) {
        qint64 length = 0;
        if (!fSocket.readInt64(length, TByteOrder::LittleEndian))
            return fail(ErrorIo);
        if (length <= 0)
            break;
        if (length > MaxEntryLength)
            return fail(ErrorIo);
        QByteArray entry;
        if (!fSocket.readData(length, entry))
            return fail(ErrorIo);
        QMutexLocker lock(&fInboundMutex);
        fInbound.append(entry);
    }
    fLastReceived = fClock.elapsed();
    return true;
}

bool TOpenSSLMsgTransportThread::sendTurn()
{
    QList<QByteArray> messages;
    {
        QMutexLocker lock(&fOutboundMutex);
        messages.swap(fOutbound);
    }
    if (messages.isEmpty())
        return fSocket.writeInt32(TurnNothing, TByteOrder::LittleEndian) || fail(ErrorIo);

    // One write for the whole turn: the command, every entry, the end mark.
    TWireWriter turn(TByteOrder::LittleEndian);
    turn.int32(TurnMessages);
    for (const QByteArray& message : qAsConst(messages))
        turn.int64(message.size()).bytes(message);
    turn.int64(0);
    return fSocket.writeData(turn.take()) || fail(ErrorIo);
}
