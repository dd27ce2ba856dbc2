// TLS on TTCPSocket against a plain QSslSocket peer over loopback: server and client roles.
#include <QtTest>

#include <QScopeGuard>
#include <QSslCertificate>

#include <atomic>

#include "sockets_peer.h"
#include "tcp_socket.h"

using qovtest::SocketsPeer;

// Each test builds its own SocketsPeer and socket, so no connection state carries from one test to
// the next; only the certificate in fCert is shared.
class TestTlsSocket : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void serverRole_data();
    void serverRole();
    void clientRoleSeesServerCertificate();
    void handshakeWithoutTlsPeerTimesOut();
    void encryptedWaitEndsWithItsEvent_data();
    void encryptedWaitEndsWithItsEvent();

private:
    // Filled once in initTestCase and used by every test as the TLS identity, whether TTCPSocket
    // or the peer plays the server.
    qovtest::TestCertificate fCert;
};

void TestTlsSocket::initTestCase()
{
    // Stops the run before any test when no TLS backend is available, since every test below needs
    // one.
    QVERIFY(QSslSocket::supportsSsl());
    fCert = qovtest::TestCertificate::generate();
    QVERIFY(!fCert.certPem.isEmpty());
    QVERIFY(!fCert.keyPem.isEmpty());
}

void TestTlsSocket::serverRole_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("role");
    // The test expects an adopted connection whose role is decided by side to act as the TLS
    // server, just as an outgoing connection does when given RoleServer outright.
    QTest::newRow("adopted connection, role by side") << "tcp adopted" << int(TTCPSocket::RoleBySide);
    QTest::newRow("connected out, server role") << "tcp" << int(TTCPSocket::RoleServer);
}

void TestTlsSocket::serverRole()
{
    QFETCH(QString, kind);
    QFETCH(int, role);
    SocketsPeer peer;
    auto base = qovtest::openSocket(kind, peer);
    QVERIFY(base);
    // The cast holds only because openSocket returns a TTCPSocket for both "tcp" kinds used here.
    auto* socket = static_cast<TTCPSocket*>(base.get());
    socket->setTlsRole(role);
    socket->setCertificate(fCert.certPem);
    socket->setPrivateKey(fCert.keyPem);

    // The socket starts its server handshake before the peer sends its client hello, so it must
    // wait for the peer rather than fail at once.
    socket->doHandshake();
    peer.startClientEncryption();
    QVERIFY(socket->waitForEncrypted(10000));
    // The socket can report encrypted slightly before the peer does, hence the polling check with
    // its own timeout.
    QTRY_VERIFY_WITH_TIMEOUT(peer.isEncrypted(), 5000);
    const QSsl::SslProtocol protocol = peer.sessionProtocol();
    // Either protocol is accepted, whichever the TLS backend negotiates.
    QVERIFY(protocol == QSsl::TlsV1_2 || protocol == QSsl::TlsV1_3);
    QCOMPARE(QSslCertificate(peer.peerCertificatePem()), QSslCertificate(fCert.certPem));
    QVERIFY(socket->realCertificate().isEmpty()); // the client presented none and none was required

    // Both directions now travel encrypted, integers included.
    QVERIFY(socket->writeInt32(0x0A0B0C0D, TByteOrder::BigEndian));
    QVERIFY(socket->writeData("server says hi"));
    QTRY_COMPARE_WITH_TIMEOUT(peer.received(), QByteArray::fromHex("0a0b0c0d") + "server says hi", 5000);
    // 200000 bytes is more than one TLS record can carry, so readData has to gather the plain
    // bytes across many records.
    peer.write(QByteArray(200000, 'c'));
    QByteArray data;
    QVERIFY(socket->readData(200000, data));
    QCOMPARE(data, QByteArray(200000, 'c'));
}

void TestTlsSocket::clientRoleSeesServerCertificate()
{
    SocketsPeer peer;
    auto base = qovtest::openSocket("tcp", peer);
    QVERIFY(base);
    auto* socket = static_cast<TTCPSocket*>(base.get());
    socket->setTlsRole(TTCPSocket::RoleClient);
    // The peer is already waiting as the server when doHandshake sends the client hello.
    peer.startServerEncryption(fCert.certPem, fCert.keyPem);
    socket->doHandshake();
    QVERIFY(socket->waitForEncrypted(10000));
    // In the client role, realCertificate returns the certificate the server presented.
    QCOMPARE(QSslCertificate(socket->realCertificate()), QSslCertificate(fCert.certPem));
    QVERIFY(socket->writeData("client hello"));
    QTRY_COMPARE_WITH_TIMEOUT(peer.received(), QByteArray("client hello"), 5000);
}

void TestTlsSocket::handshakeWithoutTlsPeerTimesOut()
{
    SocketsPeer peer;
    auto base = qovtest::openSocket("tcp adopted", peer);
    QVERIFY(base);
    base->setCertificate(fCert.certPem);
    base->setPrivateKey(fCert.keyPem);
    base->doHandshake();
    // The peer never starts TLS, so the handshake cannot finish; after 1500 ms the wait gives up
    // and the socket stays unencrypted with no peer certificate.
    QVERIFY(!base->waitForEncrypted(1500));
    QVERIFY(!base->isEncrypted());
    QVERIFY(base->realCertificate().isEmpty());
}

void TestTlsSocket::encryptedWaitEndsWithItsEvent_data()
{
    QTest::addColumn<bool>("handshake"); // or the socket is terminated
    QTest::newRow("handshake completes") << true;
    QTest::newRow("socket terminated") << false;
}

void TestTlsSocket::encryptedWaitEndsWithItsEvent()
{
    // The wait has no limit and runs on another thread: only the handshake or the end may release it.
    QFETCH(bool, handshake);
    SocketsPeer peer;
    auto socket = qovtest::openSocket("tcp adopted", peer);
    QVERIFY(socket);
    socket->setCertificate(fCert.certPem);
    socket->setPrivateKey(fCert.keyPem);
    // -1 means the wait is still blocked, 1 that it saw the socket encrypted, 0 that it returned
    // false.
    std::atomic<int> outcome { -1 };
    std::unique_ptr<QThread> waiter(QThread::create([&] { outcome = socket->waitForEncrypted(0) ? 1 : 0; }));
    waiter->start();
    // On every exit, a failed check included, the guard ends the socket and joins the thread, so
    // the thread never outlives the socket and peer it captures by reference.
    const auto release = qScopeGuard([&] {
        socket->myTerminate();
        waiter->wait();
    });
    // A wait given 0 must still be blocked after 300 ms, showing that 0 means no time limit rather
    // than an immediate return.
    QVERIFY(!QTest::qWaitFor([&] { return outcome.load() != -1; }, 300));

    if (handshake) {
        socket->doHandshake();
        peer.startClientEncryption();
    } else {
        socket->myTerminate();
    }
    // Either event must release the blocked thread, with the outcome that matches it.
    QTRY_COMPARE_WITH_TIMEOUT(outcome.load(), handshake ? 1 : 0, 10000);
}

QTEST_GUILESS_MAIN(TestTlsSocket)
#include "tst_tls_socket.moc"
