// The TLS message channel over loopback: against itself, and against a plain TLS peer that speaks raw turns.
#include <QtTest>

#include <QScopeGuard>
#include <QtEndian>

#include <memory>

#include "openssl_msg_transport_thread.h"
#include "sockets_peer.h"
#include "tcp_socket.h"

using qovtest::SocketsPeer;

namespace {

QByteArray le32(qint32 aValue)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian(aValue, bytes.data());
    return bytes;
}

QByteArray le64(qint64 aValue)
{
    QByteArray bytes(8, '\0');
    qToLittleEndian(aValue, bytes.data());
    return bytes;
}

// A turn as it travels: 10, each entry with its length, then the end mark.
QByteArray messageTurn(const QList<QByteArray>& aMessages)
{
    QByteArray turn = le32(TOpenSSLMsgTransportThread::TurnMessages);
    for (const QByteArray& message : aMessages)
        turn += le64(message.size()) + message;
    return turn + le64(0);
}

// Both ends of one loopback connection as TTCPSockets: the server side adopts the accepted descriptor.
struct SocketPair
{
    TTCPSocket server;
    TTCPSocket client;

    bool open()
    {
        qovtest::DescriptorServer listener;
        if (!listener.listen(QHostAddress::LocalHost, 0))
            return false;
        // Like the logon's preamble, take no plain byte: the handshake's first bytes must reach TLS.
        server.setReadBudget(0);
        client.setReadBudget(0);
        client.setHost(QStringLiteral("127.0.0.1"));
        client.setPort(listener.serverPort());
        client.start();
        server.setDescriptor(listener.takeDescriptor(5000));
        server.start();
        return server.waitConnected(5000) && client.waitConnected(5000);
    }
};

// Ends the connections when the test is done, before the channels on them go, as an owner does: a channel that
// waits for its peer's next turn would otherwise wait out the read time-out.
template <typename... Sockets> auto endWhenDone(Sockets&... aSockets)
{
    return qScopeGuard([&aSockets...] { (aSockets.myTerminate(), ...); });
}

// Everything the channel has received so far, gathered into aInto; safe to call again and again in QTRY_*.
int drain(TOpenSSLMsgTransportThread& aChannel, QList<QByteArray>& aInto)
{
    QByteArray message;
    while (aChannel.readMsg(message))
        aInto.append(message);
    return aInto.size();
}

} // namespace

class TestTlsChannel : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void messagesBothWays();
    void closeRequestEndsBothEnds();
    void serverAnswersRawTurns();
    void entryLength_data();
    void entryLength();
    void peerWithoutTlsEndsWithError20();

private:
    std::unique_ptr<SocketsPeer> rawClient(std::unique_ptr<TTCPSocket>& aSocket);
    qovtest::TestCertificate fCert;
};

void TestTlsChannel::initTestCase()
{
    fCert = qovtest::TestCertificate::generate();
    QVERIFY(!fCert.certPem.isEmpty());
}

// A plain TLS client connected to a TTCPSocket on which the test then runs a server channel.
std::unique_ptr<SocketsPeer> TestTlsChannel::rawClient(std::unique_ptr<TTCPSocket>& aSocket)
{
    auto peer = std::make_unique<SocketsPeer>();
    std::unique_ptr<TMySocketBase> socket = qovtest::openSocket(QStringLiteral("tcp adopted"), *peer);
    if (!socket)
        return nullptr;
    aSocket.reset(static_cast<TTCPSocket*>(socket.release()));
    aSocket->setReadBudget(0); // the peer has sent nothing yet; its handshake must reach TLS

    return peer;
}

void TestTlsChannel::messagesBothWays()
{
    SocketPair pair;
    QVERIFY(pair.open());
    QByteArray none;
    TOpenSSLMsgTransportThread server(pair.server, true, fCert.certPem, fCert.keyPem);
    TOpenSSLMsgTransportThread client(pair.client, false, none, none);
    const auto end = endWhenDone(pair.server, pair.client);
    QByteArray first("first"), second("second"), third("third"), empty;
    client.sendMsg(first);
    client.sendMsg(empty);
    client.sendMsg(second);
    server.start();
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(server.fReady && client.fReady, 15000);
    QCOMPARE(server.peerHello(), TOpenSSLMsgTransportThread::Hello);
    QCOMPARE(client.peerHello(), TOpenSSLMsgTransportThread::Hello);
    QVERIFY(!client.peerCertificate().isEmpty());

    QList<QByteArray> atServer, atClient;
    QTRY_COMPARE_WITH_TIMEOUT(drain(server, atServer), 2, 5000);
    QCOMPARE(atServer, QList<QByteArray>({ first, second })); // the empty message never travelled
    QByteArray got("stale");
    QVERIFY(!server.readMsg(got));
    QVERIFY(got.isEmpty());

    server.sendMsg(third);
    QTRY_COMPARE_WITH_TIMEOUT(drain(client, atClient), 1, 5000);
    QCOMPARE(atClient.first(), third);
    QVERIFY(server.isRunning() && client.isRunning());
    QCOMPARE(server.lastError(), 0);
}

void TestTlsChannel::closeRequestEndsBothEnds()
{
    SocketPair pair;
    QVERIFY(pair.open());
    QByteArray none;
    TOpenSSLMsgTransportThread server(pair.server, true, fCert.certPem, fCert.keyPem);
    TOpenSSLMsgTransportThread client(pair.client, false, none, none);
    server.start();
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(server.fReady && client.fReady, 15000);
    server.requestClose();
    // The client receives 30 and ends without error.
    QVERIFY(client.wait(5000));
    QCOMPARE(client.lastError(), 0);
    // The server keeps the connection for its close wait, then terminates the socket itself.
    QVERIFY(server.wait(5000));
    QVERIFY(pair.server.isTerminated());
}

void TestTlsChannel::serverAnswersRawTurns()
{
    std::unique_ptr<TTCPSocket> socket;
    std::unique_ptr<SocketsPeer> peer = rawClient(socket);
    QVERIFY(peer);
    TOpenSSLMsgTransportThread server(*socket, true, fCert.certPem, fCert.keyPem);
    const auto end = endWhenDone(*socket);
    QByteArray a("a"), bb("bb"), ccc("ccc");
    server.sendMsg(a);
    server.sendMsg(bb);
    server.sendMsg(ccc);
    server.start();
    peer->startClientEncryption();
    QTRY_VERIFY_WITH_TIMEOUT(peer->isEncrypted(), 10000);
    peer->write(le32(4711));
    QTRY_COMPARE_WITH_TIMEOUT(peer->received(), le32(TOpenSSLMsgTransportThread::Hello), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(server.fReady, 5000);
    QCOMPARE(server.peerHello(), 4711);

    // The client's first turn: nothing to deliver. The server answers with all three messages in one turn.
    peer->write(le32(TOpenSSLMsgTransportThread::TurnNothing));
    const QByteArray expected = le32(TOpenSSLMsgTransportThread::Hello) + messageTurn({ a, bb, ccc });
    QTRY_COMPARE_WITH_TIMEOUT(peer->received(), expected, 5000);
    // With nothing queued the server answers 20.
    peer->write(messageTurn({ QByteArray("x") }));
    QTRY_COMPARE_WITH_TIMEOUT(peer->received(), expected + le32(TOpenSSLMsgTransportThread::TurnNothing), 5000);
    // A received 30 ends the channel without error; what came before it stays readable.
    peer->write(le32(TOpenSSLMsgTransportThread::TurnClose));
    QVERIFY(server.wait(5000));
    QCOMPARE(server.lastError(), 0);
    QByteArray got;
    QVERIFY(server.readMsg(got));
    QCOMPARE(got, QByteArray("x"));
}

void TestTlsChannel::entryLength_data()
{
    QTest::addColumn<qint64>("length");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("1 MiB") << TOpenSSLMsgTransportThread::MaxEntryLength << true;
    QTest::newRow("1 MiB + 1") << TOpenSSLMsgTransportThread::MaxEntryLength + 1 << false;
    QTest::newRow("claims 2 GiB") << (qint64(1) << 31) << false;
}

void TestTlsChannel::entryLength()
{
    QFETCH(qint64, length);
    QFETCH(bool, accepted);
    std::unique_ptr<TTCPSocket> socket;
    std::unique_ptr<SocketsPeer> peer = rawClient(socket);
    QVERIFY(peer);
    TOpenSSLMsgTransportThread server(*socket, true, fCert.certPem, fCert.keyPem);
    const auto end = endWhenDone(*socket);
    server.start();
    peer->startClientEncryption();
    QTRY_VERIFY_WITH_TIMEOUT(peer->isEncrypted(), 10000);
    peer->write(le32(TOpenSSLMsgTransportThread::Hello));
    QTRY_VERIFY_WITH_TIMEOUT(server.fReady, 5000);

    // Only the length goes out first: a refused entry must end the channel without waiting for its bytes.
    peer->write(le32(TOpenSSLMsgTransportThread::TurnMessages) + le64(length));
    if (!accepted) {
        QVERIFY(server.wait(5000));
        QCOMPARE(server.lastError(), int(TOpenSSLMsgTransportThread::ErrorIo));
        return;
    }
    peer->write(QByteArray(static_cast<int>(length), 'z') + le64(0));
    QList<QByteArray> got;
    QTRY_COMPARE_WITH_TIMEOUT(drain(server, got), 1, 10000);
    QCOMPARE(got.first().size(), static_cast<int>(length));
    QVERIFY(server.isRunning());
}

void TestTlsChannel::peerWithoutTlsEndsWithError20()
{
    std::unique_ptr<TTCPSocket> socket;
    std::unique_ptr<SocketsPeer> peer = rawClient(socket);
    QVERIFY(peer);
    TOpenSSLMsgTransportThread server(*socket, true, fCert.certPem, fCert.keyPem);
    server.start();
    QVERIFY(server.wait(TOpenSSLMsgTransportThread::HandshakeTimeoutMs + 5000));
    QCOMPARE(server.lastError(), int(TOpenSSLMsgTransportThread::ErrorNoTls));
    QVERIFY(!server.fReady);
}

QTEST_GUILESS_MAIN(TestTlsChannel)
#include "tst_tls_channel.moc"
