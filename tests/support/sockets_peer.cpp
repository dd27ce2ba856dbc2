// Test peers for socket tests: far ends on their own event-loop thread, certificates, memory readings.
#include "sockets_peer.h"

#include "ipc_server.h"
#include "ipc_socket.h"
#include "local_endpoint.h"
#include "tcp_socket.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <unistd.h>
#include <zlib.h>

namespace qovtest {

namespace {
// Accepted connections come as QSslSocket, so the peer can also play the TLS server.
class SslTcpServer : public QTcpServer
{
protected:
    // Each accepted descriptor is wrapped in a QSslSocket owned by the server; if the descriptor
    // cannot be adopted the socket is deleted and nothing is queued.
    void incomingConnection(qintptr aDescriptor) override
    {
        auto* socket = new QSslSocket(this);
        if (socket->setSocketDescriptor(aDescriptor))
            addPendingConnection(socket);
        else
            delete socket;
    }
};
} // namespace

SocketsPeer::SocketsPeer()
    : fContext(new QObject)
{
    // Moving fContext before the thread starts means every queued call and every connection that
    // uses it as context runs on fThread.
    fContext->moveToThread(&fThread);
    fThread.start();
}

SocketsPeer::~SocketsPeer()
{
    // The device and servers live on the peer thread, so they are deleted there while its loop
    // still runs, and only then is the loop stopped and joined.
    onThread([this] {
        delete fDevice;
        delete fTcpServer;
        delete fLocalServer;
        fDevice = nullptr;
        fTcpServer = nullptr;
        fLocalServer = nullptr;
    });
    fThread.quit();
    fThread.wait();
}

void SocketsPeer::onThread(std::function<void()> aCall) const
{
    // BlockingQueuedConnection makes the caller wait until aCall has finished on fThread; calling
    // this from fThread itself would deadlock.
    QMetaObject::invokeMethod(fContext.get(), aCall, Qt::BlockingQueuedConnection);
}

void SocketsPeer::attach(QIODevice* aDevice)
{
    fDevice = aDevice;
    // The slots run on the peer thread, while received() and peerClosed() are read from the test
    // thread, so each shared field is touched only under fMutex.
    QObject::connect(aDevice, &QIODevice::readyRead, fContext.get(), [this] {
        const QByteArray bytes = fDevice->readAll();
        QMutexLocker lock(&fMutex);
        fReceived += bytes;
    });
    // Each report of bytes handed to the system adds to the count and then lets pump() top the
    // queue up again, which keeps a flood going.
    QObject::connect(aDevice, &QIODevice::bytesWritten, fContext.get(), [this](qint64 aBytes) {
        {
            QMutexLocker lock(&fMutex);
            fFlooded += aBytes;
        }
        pump();
    });
    auto closed = [this] {
        QMutexLocker lock(&fMutex);
        fClosed = true;
    };
    // QSslSocket is a QAbstractSocket, so both the TCP and the TLS peers take the first branch.
    if (auto* tcp = qobject_cast<QAbstractSocket*>(aDevice))
        QObject::connect(tcp, &QAbstractSocket::disconnected, fContext.get(), closed);
    else if (auto* local = qobject_cast<QLocalSocket*>(aDevice))
        QObject::connect(local, &QLocalSocket::disconnected, fContext.get(), closed);
}

void SocketsPeer::pump()
{
    if (!fFlooding || !fDevice || !fDevice->isOpen())
        return;
    qint64 queued = 0;
    if (auto* tcp = qobject_cast<QAbstractSocket*>(fDevice))
        queued = tcp->bytesToWrite();
    else if (auto* local = qobject_cast<QLocalSocket*>(fDevice))
        queued = local->bytesToWrite();
    // Whole units are added until at least 1 MiB is queued: with a 256 KiB unit and 300 KiB
    // already queued, three units go in, reaching 1068 KiB. startFlood never sets fFlooding for an
    // empty unit, so this loop always advances.
    while (queued < 1024 * 1024) {
        fDevice->write(fFloodUnit);
        queued += fFloodUnit.size();
    }
}

quint16 SocketsPeer::listenTcp()
{
    quint16 port = 0;
    onThread([this, &port] {
        fTcpServer = new SslTcpServer;
        QObject::connect(fTcpServer, &QTcpServer::newConnection, fContext.get(), [this] {
            // Only the first accepted connection becomes the peer; later ones stay pending and are
            // never read.
            if (!fDevice)
                attach(fTcpServer->nextPendingConnection());
        });
        // Port 0 lets the system choose; the returned port stays 0 when listening fails.
        if (fTcpServer->listen(QHostAddress::LocalHost, 0))
            port = fTcpServer->serverPort();
    });
    return port;
}

bool SocketsPeer::listenLocal(const QString& aName)
{
    bool ok = false;
    onThread([this, &ok, aName] {
        fLocalServer = new QLocalServer;
        QObject::connect(fLocalServer, &QLocalServer::newConnection, fContext.get(), [this] {
            if (!fDevice)
                attach(fLocalServer->nextPendingConnection());
        });
        ok = fLocalServer->listen(TLocalEndpoint::path(aName));
    });
    return ok;
}

void SocketsPeer::connectTcp(quint16 aPort)
{
    onThread([this, aPort] {
        // The socket is attached before it connects, so no readyRead or disconnected signal can be
        // missed; fDevice owns it until the destructor.
        auto* socket = new QSslSocket;
        attach(socket);
        socket->connectToHost(QHostAddress::LocalHost, aPort);
    });
}

void SocketsPeer::connectLocal(const QString& aName)
{
    onThread([this, aName] {
        auto* socket = new QLocalSocket;
        attach(socket);
        socket->connectToServer(TLocalEndpoint::path(aName));
    });
}

bool SocketsPeer::waitConnected(int aTimeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        bool up = false;
        // The state is read on the peer thread, where the device lives, every 10 ms; with no
        // device yet, or a device of neither kind, the link counts as down.
        onThread([this, &up] {
            if (auto* tcp = qobject_cast<QAbstractSocket*>(fDevice))
                up = tcp->state() == QAbstractSocket::ConnectedState;
            else if (auto* local = qobject_cast<QLocalSocket*>(fDevice))
                up = local->state() == QLocalSocket::ConnectedState;
        });
        if (up)
            return true;
        if (timer.elapsed() > aTimeoutMs)
            return false;
        QThread::msleep(10);
    }
}

void SocketsPeer::write(const QByteArray& aBytes)
{
    onThread([this, aBytes] {
        if (fDevice)
            fDevice->write(aBytes);
    });
}

void SocketsPeer::trickle(const QByteArray& aBytes, int aPieceSize, int aIntervalMs)
{
    onThread([this, aBytes, aPieceSize, aIntervalMs] {
        // Piece n is scheduled n * aIntervalMs after this call: 10 bytes in pieces of 4 every 50
        // ms go out as 4 bytes at 0 ms, 4 at 50 ms and 2 at 100 ms. aPieceSize must be above zero
        // for the loop to advance.
        for (int at = 0, n = 0; at < aBytes.size(); at += aPieceSize, ++n) {
            const QByteArray piece = aBytes.mid(at, aPieceSize);
            // The timers use fContext, so the pieces are written on the peer thread; a piece is
            // dropped if the device is gone by then.
            QTimer::singleShot(n * aIntervalMs, fContext.get(), [this, piece] {
                if (fDevice)
                    fDevice->write(piece);
            });
        }
    });
}

void SocketsPeer::startFlood(const QByteArray& aUnit)
{
    onThread([this, aUnit] {
        fFloodUnit = aUnit;
        // An empty unit switches flooding off instead of starting it.
        fFlooding = !aUnit.isEmpty();
        pump();
    });
}

void SocketsPeer::stopFlood()
{
    onThread([this] { fFlooding = false; });
}

qint64 SocketsPeer::flooded() const
{
    QMutexLocker lock(&fMutex);
    return fFlooded;
}

void SocketsPeer::close()
{
    onThread([this] {
        // Flooding stops first, so that bytesWritten signals raised during the flush do not queue
        // more units.
        fFlooding = false;
        if (auto* tcp = qobject_cast<QAbstractSocket*>(fDevice)) {
            // The flush pushes what is queued before the disconnect starts.
            tcp->flush();
            tcp->disconnectFromHost();
        } else if (auto* local = qobject_cast<QLocalSocket*>(fDevice)) {
            local->flush();
            local->disconnectFromServer();
        }
    });
}

bool SocketsPeer::peerClosed() const
{
    QMutexLocker lock(&fMutex);
    return fClosed;
}

QByteArray SocketsPeer::received() const
{
    QMutexLocker lock(&fMutex);
    // All bytes received since attach, copied; the buffer is never cleared.
    return fReceived;
}

void SocketsPeer::startClientEncryption()
{
    onThread([this] {
        // TLS needs a QSslSocket; a local peer is left unchanged.
        auto* ssl = qobject_cast<QSslSocket*>(fDevice);
        if (!ssl)
            return;
        ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
        ssl->startClientEncryption();
    });
}

void SocketsPeer::startServerEncryption(const QByteArray& aCertPem, const QByteArray& aKeyPem)
{
    onThread([this, aCertPem, aKeyPem] {
        auto* ssl = qobject_cast<QSslSocket*>(fDevice);
        if (!ssl)
            return;
        ssl->setLocalCertificate(QSslCertificate(aCertPem, QSsl::Pem));
        // The key is read as an RSA private key in PEM, the kind TestCertificate::generate makes.
        ssl->setPrivateKey(QSslKey(aKeyPem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey));
        ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
        ssl->startServerEncryption();
    });
}

bool SocketsPeer::isEncrypted() const
{
    bool encrypted = false;
    onThread([this, &encrypted] {
        if (auto* ssl = qobject_cast<QSslSocket*>(fDevice))
            encrypted = ssl->isEncrypted();
    });
    return encrypted;
}

QSsl::SslProtocol SocketsPeer::sessionProtocol() const
{
    QSsl::SslProtocol protocol = QSsl::UnknownProtocol;
    onThread([this, &protocol] {
        if (auto* ssl = qobject_cast<QSslSocket*>(fDevice))
            protocol = ssl->sessionProtocol();
    });
    return protocol;
}

QByteArray SocketsPeer::peerCertificatePem() const
{
    QByteArray pem;
    onThread([this, &pem] {
        if (auto* ssl = qobject_cast<QSslSocket*>(fDevice))
            pem = ssl->peerCertificate().toPem();
    });
    return pem;
}

// ---------------------------------------------------------------------------------------------------------------
qintptr DescriptorServer::takeDescriptor(int aTimeoutMs)
{
    // Waits only when no descriptor is queued yet; incomingConnection stores raw descriptors
    // instead of making sockets, and -1 means none arrived in time.
    if (fDescriptors.isEmpty())
        waitForNewConnection(aTimeoutMs);
    return fDescriptors.isEmpty() ? -1 : fDescriptors.takeFirst();
}

TestCertificate TestCertificate::generate()
{
    TestCertificate result;
    // The temporary directory and both files are removed when the function returns, after their
    // contents have been read into result.
    QTemporaryDir dir;
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                    "-subj", "/CN=sockets test" });
    // When openssl times out or fails, both PEM fields stay empty.
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        return result;
    QFile certFile(cert), keyFile(key);
    if (certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly)) {
        result.certPem = certFile.readAll();
        result.keyPem = keyFile.readAll();
    }
    return result;
}

std::unique_ptr<TMySocketBase> openSocket(const QString& aKind, SocketsPeer& aPeer)
{
    std::unique_ptr<TMySocketBase> socket;
    if (aKind == QLatin1String("tcp")) {
        const quint16 port = aPeer.listenTcp();
        socket.reset(new TTCPSocket);
        socket->setHost(QStringLiteral("127.0.0.1"));
        socket->setPort(port);
    } else if (aKind == QLatin1String("tcp adopted")) {
        // The listener only accepts: its descriptor is handed to the socket under test, while the
        // peer holds the connecting end.
        DescriptorServer server;
        if (!server.listen(QHostAddress::LocalHost, 0))
            return nullptr;
        aPeer.connectTcp(server.serverPort());
        socket.reset(new TTCPSocket);
        socket->setDescriptor(server.takeDescriptor(5000));
    } else if (aKind == QLatin1String("local")) {
        const QString name = uniqueEndpoint(QStringLiteral("qov_test_"));
        if (!aPeer.listenLocal(name))
            return nullptr;
        socket.reset(new TIpcSocket);
        socket->setHost(name);
    } else if (aKind == QLatin1String("local adopted")) {
        const QString name = uniqueEndpoint(QStringLiteral("qov_test_"));
        TIpcServer server;
        qintptr descriptor = -1;
        // The descriptor arrives through processNewConnection and stays -1 when no connection
        // comes within the 5 s wait.
        QObject::connect(&server, &TIpcServer::processNewConnection,
                         [&descriptor](quintptr aDescriptor) { descriptor = static_cast<qintptr>(aDescriptor); });
        if (!server.listen(name))
            return nullptr;
        aPeer.connectLocal(name);
        server.waitForNewConnection(5000);
        socket.reset(new TIpcSocket);
        socket->setDescriptor(descriptor);
    }
    // Any kind other than the four named leaves socket null.
    if (!socket)
        return nullptr;
    socket->start();
    // Both ends must report connected, each within 5 s, before the socket is returned.
    if (!socket->waitConnected(5000) || !aPeer.waitConnected(5000))
        return nullptr;
    return socket;
}

SocketPair openSocketPair(const QString& aKind)
{
    SocketPair pair;
    const bool tcp = aKind == QLatin1String("tcp");
    qintptr descriptor = -1;
    if (tcp) {
        DescriptorServer server;
        if (!server.listen(QHostAddress::LocalHost, 0))
            return {};
        pair.client.reset(new TTCPSocket);
        pair.client->setHost(QStringLiteral("127.0.0.1"));
        pair.client->setPort(server.serverPort());
        // The client is started before the descriptor is taken, so its connection is already
        // pending when the listener is waited on.
        pair.client->start();
        descriptor = server.takeDescriptor(5000);
        pair.server.reset(new TTCPSocket);
    } else {
        const QString name = uniqueEndpoint(QStringLiteral("qov_test_pair_"));
        TIpcServer server;
        QObject::connect(&server, &TIpcServer::processNewConnection,
                         [&descriptor](quintptr aDescriptor) { descriptor = static_cast<qintptr>(aDescriptor); });
        if (!server.listen(name))
            return {};
        pair.client.reset(new TIpcSocket);
        pair.client->setHost(name);
        pair.client->start();
        server.waitForNewConnection(5000);
        pair.server.reset(new TIpcSocket);
    }
    // Both kinds end here: the server socket adopts the accepted descriptor, and the pair is empty
    // if none arrived or either end fails to connect.
    pair.server->setDescriptor(descriptor);
    pair.server->start();
    if (descriptor < 0 || !pair.client->waitConnected(5000) || !pair.server->waitConnected(5000))
        return {};
    return pair;
}

QByteArray zeroStream(qint64 aCount)
{
    // Zero-initialising the stream leaves zalloc and zfree null, so zlib uses its default
    // allocator.
    z_stream zs {};
    if (deflateInit(&zs, Z_BEST_COMPRESSION) != Z_OK)
        return {};
    // One 1 MiB block of zeros is fed again for every piece, so at most 1 MiB of input is ever
    // held.
    const QByteArray zeros(1 << 20, '\0');
    QByteArray out;
    char buf[1 << 16];
    qint64 left = aCount;
    int flush = Z_NO_FLUSH;
    do {
        // For 2.5 MiB the pieces are 1 MiB, 1 MiB and 0.5 MiB, and the last one is deflated with
        // Z_FINISH; for a count of zero the first, empty piece finishes the stream at once.
        const int piece = static_cast<int>(std::min<qint64>(left, zeros.size()));
        left -= piece;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.constData()));
        zs.avail_in = static_cast<uInt>(piece);
        // deflate is called again while it fills the whole output buffer, since a full buffer
        // means more output may be pending.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            deflate(&zs, flush);
            out.append(buf, static_cast<int>(sizeof buf - zs.avail_out));
        } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&zs);
    return out;
}

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    // The second field of /proc/self/statm is the resident size in pages, so it is multiplied by
    // the page size; -1 when the file cannot be read or parsed.
    return fields.size() > 1 ? fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE) : -1;
}

QString uniqueEndpoint(const QString& aPrefix)
{
    // The Id128 form is 32 hex digits without braces or hyphens.
    return aPrefix + QUuid::createUuid().toString(QUuid::Id128);
}

bool ipcLinkUp(const QString& aTarget)
{
    TIpcSocket socket;
    socket.setHost(aTarget);
    socket.start();
    // The socket is destroyed on return, so the link ends as soon as it has been checked.
    return socket.waitConnected(5000);
}

} // namespace qovtest
