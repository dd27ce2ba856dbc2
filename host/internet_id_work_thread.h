// The Internet-ID work connection that carries one announced viewer, and the framing both Internet-ID
// connections share.
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>
#include <memory>

class TInternetIdManager;
class TMyMessage;
class TMySocketBase;
class TTCPSocket;

namespace InternetIdWire {

// The Internet-ID port, and the port the default server is also reached on.
constexpr int DefaultPort = 5655;
constexpr int FallbackPort = 443;
// Every message length from the server must lie in 1..MaxMessageLength.
constexpr qint64 MaxMessageLength = 10485760;
// A relay key longer than this ends the work connection.
constexpr int MaxRelayKeyLength = 65536;

// Ends a socket of either connection on every way out: interruption, terminate, wait, delete.
struct SocketStopper
{
    void operator()(TTCPSocket* aSocket) const;
};
using Socket = std::unique_ptr<TTCPSocket, SocketStopper>;

// A socket to aHost:aPort, or null (already stopped) when it is not connected within aWaitMs or the calling
// thread is asked to stop (interruption) meanwhile. aStarted sees the socket as soon as its thread runs.
Socket connectTo(const QString& aHost, int aPort, int aWaitMs,
                 const std::function<void(TTCPSocket&)>& aStarted = {});
// int64 little-endian length, then the message document.
bool writeMessage(TMySocketBase& aSocket, TMyMessage& aMsg);
// The same framing from the server; a length outside 1..MaxMessageLength fails. A document that does not parse
// still succeeds, with every field at its default.
bool readMessage(TMySocketBase& aSocket, TMyMessage& aMsg);
// The first message on either connection names the connection's kind; the Internet-ID rides in the version.
enum HelloKind { HelloWork = 0, HelloControl = 1 };
void fillHello(TMyMessage& aMsg, HelloKind aKind, const QString& aPinHash, const QByteArray& aVersion);
// The process's version record as a document, under its lock.
QByteArray currentVersion();

} // namespace InternetIdWire

// Owner: itself. The control connection starts it with the main thread's affinity and ties its end to its
// deletion there. Stop request: stop(), from the manager at shut-down, which ends its socket so that every
// step and the viewer road fail at once. Awaited by: the manager's stopWorkConnections(), through the list
// of running work threads that the thread joins at its start and leaves at its end.
class TInternetIdWorkThread : public QThread
{
    Q_OBJECT
public:
    static constexpr int ConnectWaitMs = 7000;
    static constexpr int FallbackPort = InternetIdWire::FallbackPort;
    // The server's version record must be at least this new.
    static constexpr int MinServerVersion = 70000;

    TInternetIdWorkThread(TInternetIdManager& aManager, bool aDefaultServer, QString aAddress, int aPort,
                          QString aPinHash, QObject* aParent = nullptr);

    void stop();

    // Every non-loopback address of every interface: IPv4 first, then IPv6 without a scope.
    static QStringList getLocalIpAddressList();

signals:
    // Emitted once with the connected socket; the whole viewer connection runs inside the emission.
    void processConnection(TMySocketBase& aSocket);

protected:
    void run() override;

private:
    InternetIdWire::Socket openSocket(int aPort);
    void publishSocket(TMySocketBase* aSocket);
    // Steps from the hello to the check-IP value; true when the socket may go on to the viewer road.
    bool exchange(TMySocketBase& aSocket);

    TInternetIdManager& fManager;
    const bool fDefaultServer;
    const QString fAddress;
    const int fPort;
    const QString fPinHash;
    QMutex fSocketLock;
    TMySocketBase* fSocket = nullptr; // while one is open, under fSocketLock
};
