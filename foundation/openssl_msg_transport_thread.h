// The TLS message channel: messages inside TLS on a TCP socket, the two ends strictly taking turns.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QRecursiveMutex>

#include <atomic>

#include "stoppable_thread.h"

class TTCPSocket;

// Owner: whoever constructs it on a connected socket (the viewer logon, or a test viewer as client).
// Stop request: requestClose() (polite close: turn command 30, then up to 2000 ms for the peer to go) or
// requestStop(); either cuts the pause before the next turn short, while the pacing of turns on an idle channel
// stays as the peer expects it. Awaited by: the owner, which waits for the thread before it lets go of the socket;
// the destructor requests the stop and waits too.
class TOpenSSLMsgTransportThread : public TStoppableThread
{
    Q_OBJECT
public:
    static constexpr int Hello = 70250;
    enum TurnCommand { TurnMessages = 10, TurnNothing = 20, TurnClose = 30 };
    enum Error { ErrorNone = 0, ErrorIo = 10, ErrorNoTls = 20 };
    // No message of this channel comes near it (logon messages are small records); a longer entry is refused
    // before anything is allocated for it, and ends the channel with ErrorIo.
    static constexpr qint64 MaxEntryLength = 1024 * 1024;
    static constexpr int HandshakeTimeoutMs = 10000;

    TOpenSSLMsgTransportThread(TTCPSocket& aSocket, bool aServer, QByteArray& aCertificate, QByteArray& aPrivateKey);
    ~TOpenSSLMsgTransportThread() override;

    // Queues a message for the next send turn; an empty one is ignored.
    void sendMsg(QByteArray& aMsg);
    // Takes the oldest received message; false, with aMsg empty, when none is waiting. Never blocks.
    bool readMsg(QByteArray& aMsg);

    int lastError() const { return fLastError.load(); }
    int peerHello() const { return fPeerHello.load(); }
    QByteArray peerCertificate();

    // Set once by the channel when the hello has been exchanged; read by the owner.
    std::atomic<bool> fReady { false };
    // Closes the channel politely at its next turn.
    void requestClose();
    bool isCloseRequested() const { return fCloseRequested.load(); }

protected:
    void run() override;

private:
    bool fail(int aError);
    bool exchangeHello();
    // False when a stop came meanwhile.
    bool pauseBeforeRound();
    // false ends the channel; aPeerClosed is set for a received 30.
    bool receiveTurn(bool& aPeerClosed);
    bool sendTurn();
    // Sends 30 and waits for the connection to go; false when the channel ends here.
    bool closeChannel();
    bool mayGoOn() const;

    TTCPSocket& fSocket;
    const bool fServer;
    QByteArray fCertificate;
    QByteArray fPrivateKey;
    QByteArray fPeerCertificate;
    std::atomic<int> fPeerHello { 0 };
    QRecursiveMutex fInboundMutex;
    QRecursiveMutex fOutboundMutex;
    QList<QByteArray> fInbound;
    QList<QByteArray> fOutbound;
    std::atomic<int> fLastError { ErrorNone };
    std::atomic<bool> fCloseRequested { false };
    QElapsedTimer fClock;     // channel thread only
    qint64 fLastReceived = 0; // channel thread only: when the last message list arrived
};
