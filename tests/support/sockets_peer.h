// Test peers for socket tests: the far end of a connection, run on a thread of its own with an event loop.
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QSslSocket>
#include <QString>
#include <QTcpServer>
#include <QThread>

#include <functional>
#include <memory>

class QIODevice;
class QLocalServer;
class TMySocketBase;

namespace qovtest {

// One far end (TCP, TLS or local). Every call is run on the peer's own thread and waited for, so the test's
// thread may block in a read meanwhile.
class SocketsPeer
{
public:
    SocketsPeer();
    ~SocketsPeer();

    quint16 listenTcp();                      // on 127.0.0.1, port 0; the first accepted connection is the peer
    bool listenLocal(const QString& aName);
    void connectTcp(quint16 aPort);
    void connectLocal(const QString& aName);
    bool waitConnected(int aTimeoutMs);

    void write(const QByteArray& aBytes);
    // Writes aBytes in pieces of aPieceSize, one piece every aIntervalMs.
    void trickle(const QByteArray& aBytes, int aPieceSize, int aIntervalMs);
    // Writes aUnit over and over without end, keeping about 1 MiB queued in its own socket, until stopFlood or
    // close. Only whole units are queued.
    void startFlood(const QByteArray& aUnit = QByteArray(256 * 1024, 'f'));
    void stopFlood();
    qint64 flooded() const;                   // bytes the peer's socket has handed to the system
    void close();
    bool peerClosed() const;                  // the other side closed its end
    QByteArray received() const;

    // TLS as a plain client (no verification) or as a server with the given PEM texts.
    void startClientEncryption();
    void startServerEncryption(const QByteArray& aCertPem, const QByteArray& aKeyPem);
    bool isEncrypted() const;
    QSsl::SslProtocol sessionProtocol() const;
    QByteArray peerCertificatePem() const;

private:
    void onThread(std::function<void()> aCall) const;
    void attach(QIODevice* aDevice);
    void pump();

    QThread fThread;
    std::unique_ptr<QObject> fContext;        // lives on fThread; every call runs in its context
    QTcpServer* fTcpServer = nullptr;
    QLocalServer* fLocalServer = nullptr;
    QIODevice* fDevice = nullptr;
    mutable QMutex fMutex;
    QByteArray fReceived;
    qint64 fFlooded = 0;
    bool fFlooding = false;
    QByteArray fFloodUnit;
    bool fClosed = false;
};

// A TCP listener that keeps the descriptors of accepted connections for a socket under test to adopt.
class DescriptorServer : public QTcpServer
{
public:
    qintptr takeDescriptor(int aTimeoutMs);

protected:
    void incomingConnection(qintptr aDescriptor) override { fDescriptors.append(aDescriptor); }

private:
    QList<qintptr> fDescriptors;
};

// A throw-away self-signed RSA certificate and key, made with the openssl command.
struct TestCertificate
{
    QByteArray certPem;
    QByteArray keyPem;
    static TestCertificate generate();
};

// A connected socket under test whose far end is aPeer: "tcp" and "local" connect out to the peer,
// "tcp adopted" and "local adopted" adopt a connection the peer made. Null when the link does not come up.
std::unique_ptr<TMySocketBase> openSocket(const QString& aKind, SocketsPeer& aPeer);

// Two connected sockets under test, "tcp" or "local": the client connected out, the server adopted the connection.
struct SocketPair
{
    std::unique_ptr<TMySocketBase> client;
    std::unique_ptr<TMySocketBase> server;
    explicit operator bool() const { return client && server; }
};
SocketPair openSocketPair(const QString& aKind);

// A zlib stream of aCount zero bytes, built in pieces so the caller never holds the inflated form.
QByteArray zeroStream(qint64 aCount);

// Resident memory of this process in bytes.
qint64 residentBytes();

// A local endpoint name no other test uses.
QString uniqueEndpoint(const QString& aPrefix);

// One TIpcSocket link to aTarget (a name or a path), as the roles open theirs; true when it came up. It ends at once.
bool ipcLinkUp(const QString& aTarget);

} // namespace qovtest
