// One direct viewer connection on a thread of its own, and the road that every viewer connection runs.
#pragma once

#include <QMutex>
#include <QString>
#include <QThread>

class THostModule;
class THostSession;
class TMySocketBase;
class TTcpServer;

// Owner: the TTcpServer that accepted the descriptor (it tracks the thread while it runs).
// Stop request: stop(), which ends the connection's socket so that every read of the road fails.
// Awaited by: the owner's stopConnections() at shut-down; otherwise it deletes itself once finished.
class TTcpServerThread : public QThread
{
    Q_OBJECT
public:
    TTcpServerThread(qintptr aSocketDescriptor, TTcpServer* aServer);
    ~TTcpServerThread() override;

    void stop();

signals:
    void process(TMySocketBase& aSocket);

protected:
    void run() override;

private:
    const qintptr fSocketDescriptor;
    TTcpServer* const fServer;
    QMutex fSocketLock;
    TMySocketBase* fSocket = nullptr;
};

// The road of one viewer connection, direct or relayed: preamble, session-id line, session-key proof,
// channel dispatch, and the bodies of the log-off and check-IP channels. It runs wholly on the
// connection's own thread and keeps no state between connections.
class TConnectionRoad
{
public:
    enum TChannelType {
        ChannelScreen = 1,
        ChannelCommand = 2,
        ChannelAuth = 3,
        ChannelLogOff = 21,
        ChannelCheckIp = 22,
    };

    static constexpr quint32 MinProtocolVersion = 6;
    static constexpr int MaxProofLength = 1024;
    static constexpr int MaxCheckIpLength = 52428800;

    // From the protocol version to the end of the channel; the connection is closed on every way out.
    static void processConnection(THostModule& aModule, TMySocketBase& aSocket);
    static void processConnectionChannel(THostModule& aModule, TMySocketBase& aSocket, bool aIncoming);
    // The session-key proof and the viewer's acknowledgement; true when the road may go on.
    static bool proveSessionKey(TMySocketBase& aSocket, THostSession& aSession);
    static void transportLogOff(TMySocketBase& aSocket, THostSession& aSession);
    static void transportCheckIp(TMySocketBase& aSocket);
};
