// Peers that send without end: the process's memory stays bounded and flow control holds the peer back.
#include <QtTest>

#include "msg_transport_thread.h"
#include "my_socket_base.h"
#include "sockets_peer.h"

using qovtest::SocketsPeer;

namespace {
#if defined(__SANITIZE_ADDRESS__)
constexpr bool MeasuresMemory = false; // the sanitizer keeps freed blocks in quarantine
#else
constexpr bool MeasuresMemory = true;
#endif

// Waits until the peer's flood has stalled: nothing more accepted by the system for a whole second.
bool waitForStall(SocketsPeer& aPeer, int aTimeoutMs)
{
    qint64 last = -1;
    QElapsedTimer still;
    still.start();
    return QTest::qWaitFor(
        [&] {
            const qint64 now = aPeer.flooded();
            if (now != last) {
                last = now;
                still.restart();
            }
            return now > 0 && still.elapsed() >= 1000;
        },
        aTimeoutMs);
}

QByteArray floodFrame()
{
    // One record of 8 MiB of zeros: about 8 KiB on the wire, a thousand times that once inflated.
    QByteArray data(8 * 1024 * 1024, '\0');
    QByteArray batch;
    TMsgTransportThread::writeMessage(3, &data, batch);
    QByteArray payload = qCompress(batch, 9).mid(4);
    QByteArray frame(8, Qt::Uninitialized);
    qToBigEndian<qint64>(payload.size(), frame.data());
    return frame + payload;
}
} // namespace

class TestSocketFlood : public QObject
{
    Q_OBJECT
private slots:
    void unreadSocketHoldsPeerBack_data();
    void unreadSocketHoldsPeerBack();
    void unreadTransportHoldsPeerBack();
};

void TestSocketFlood::unreadSocketHoldsPeerBack_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("tcp") << "tcp adopted";
    QTest::newRow("local") << "local";
}

void TestSocketFlood::unreadSocketHoldsPeerBack()
{
    QFETCH(QString, kind);
    SocketsPeer peer;
    auto socket = qovtest::openSocket(kind, peer);
    QVERIFY(socket);
    const qint64 before = qovtest::residentBytes();
    peer.startFlood();
    QVERIFY(waitForStall(peer, 60000));
    const qint64 sent = peer.flooded();
    // What the peer got rid of is what the socket holds, plus the system's buffers in between.
    QVERIFY2(sent < TMySocketBase::InboundLimit + 48 * 1024 * 1024, qPrintable(QString::number(sent)));
    QVERIFY(sent >= TMySocketBase::InboundLimit);
    if (MeasuresMemory) {
        const qint64 grown = qovtest::residentBytes() - before;
        QVERIFY2(grown < TMySocketBase::InboundLimit + 64 * 1024 * 1024, qPrintable(QString::number(grown)));
    }

    // Nothing was lost: once the reader drains the socket, every byte the peer sent arrives.
    peer.stopFlood();
    const int piece = 256 * 1024;
    qint64 read = 0;
    QByteArray data;
    while (socket->checkForDataOnSource(2000)) {
        QVERIFY(socket->readData(piece, data));
        QCOMPARE(data.count('f'), piece);
        read += piece;
    }
    QCOMPARE(read, peer.flooded());
    QVERIFY(peer.flooded() > sent);
}

void TestSocketFlood::unreadTransportHoldsPeerBack()
{
    SocketsPeer peer;
    auto socket = qovtest::openSocket("tcp", peer);
    QVERIFY(socket);
    TMsgTransportThread transport(*socket, 0);
    transport.start();
    QVERIFY(transport.waitForInit());
    const qint64 before = qovtest::residentBytes();
    peer.startFlood(floodFrame());
    QVERIFY(waitForStall(peer, 60000));
    // The transport keeps about one frame's worth of records, the socket about one frame's worth of bytes.
    if (MeasuresMemory) {
        const qint64 grown = qovtest::residentBytes() - before;
        QVERIFY2(grown < 2 * TMySocketBase::InboundLimit + 96 * 1024 * 1024, qPrintable(QString::number(grown)));
    }
    QVERIFY(transport.isRunning());

    // The owner takes records again and the reader moves on through what the socket held back.
    for (int i = 0; i < 40; ++i) {
        int code = 0;
        QByteArray data;
        bool got = false;
        QVERIFY(QTest::qWaitFor([&] { return got || (got = transport.read(code, data)); }, 10000));
        QCOMPARE(code, 3);
        QCOMPARE(data.size(), 8 * 1024 * 1024);
    }
    peer.stopFlood();
    QVERIFY(transport.isRunning());
    QCOMPARE(transport.lastError(), 0);
}

QTEST_GUILESS_MAIN(TestSocketFlood)
#include "tst_socket_flood.moc"
