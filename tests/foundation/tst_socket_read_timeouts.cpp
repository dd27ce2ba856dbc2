// Read time-outs (15000 ms TCP, 4000 ms local): every case on its own connection, all watched side by side.
#include <QtTest>

#include "sockets_peer.h"
#include "tcp_socket.h"

using qovtest::SocketsPeer;

namespace {
// One connection, what its peer does, and what its reader saw.
struct Case
{
    QString kind;
    int timeoutMs = 0;
    SocketsPeer peer;
    std::unique_ptr<TMySocketBase> socket;
    std::unique_ptr<QThread> reader;
    bool firstRead = false;
    bool secondRead = false;
    bool upBeforeSecond = false;
    qint64 firstMs = 0;
    qint64 secondMs = 0;
    QByteArray data;
};
} // namespace

class TestSocketReadTimeouts : public QObject
{
    Q_OBJECT
private slots:
    void timeoutsSideBySide();
};

void TestSocketReadTimeouts::timeoutsSideBySide()
{
    const QStringList kinds { "tcp", "tcp adopted", "local", "local adopted" };
    std::vector<std::unique_ptr<Case>> silent, slow, closing;
    auto open = [](std::vector<std::unique_ptr<Case>>& aList, const QString& aKind) {
        auto c = std::make_unique<Case>();
        c->kind = aKind;
        c->socket = qovtest::openSocket(aKind, c->peer);
        if (!c->socket)
            return false;
        c->timeoutMs = c->socket->readTimeout();
        aList.push_back(std::move(c));
        return true;
    };
    for (const QString& kind : kinds)
        QVERIFY(open(silent, kind) && open(slow, kind) && open(closing, kind));

    auto readEight = [](Case* k) {
        QElapsedTimer timer;
        timer.start();
        k->firstRead = k->socket->readData(8, k->data);
        k->firstMs = timer.elapsed();
    };
    for (auto& c : silent) {
        // Four bytes and then nothing: a read of eight gives up after the time-out.
        Case* k = c.get();
        k->reader.reset(QThread::create(readEight, k));
        k->peer.write("1234");
    }
    for (auto& c : slow) {
        // Bytes keep coming, each gap inside the time-out, the whole read longer than it: the read succeeds.
        Case* k = c.get();
        k->reader.reset(QThread::create(readEight, k));
        if (k->timeoutMs == 15000)
            k->peer.trickle("abcdefgh", 4, 10000); // four bytes, a 10 s pause, four more
        else
            k->peer.trickle("abcdefgh", 1, 1200);  // one byte every 1.2 s: 8.4 s in all
    }
    for (auto& c : closing) {
        // Last bytes and a close: they are read; the connection counts as up until the next read times out.
        Case* k = c.get();
        k->reader.reset(QThread::create([k] {
            k->firstRead = k->socket->readData(10, k->data);
            k->upBeforeSecond = k->socket->waitConnected(100);
            QElapsedTimer timer;
            timer.start();
            QByteArray more;
            k->secondRead = k->socket->readData(1, more);
            k->secondMs = timer.elapsed();
        }));
        k->peer.write("last words");
        k->peer.close();
    }
    for (auto* list : { &silent, &slow, &closing })
        for (auto& c : *list)
            c->reader->start();
    for (auto* list : { &silent, &slow, &closing })
        for (auto& c : *list)
            QVERIFY(c->reader->wait(40000));

    for (auto& c : silent) {
        const QByteArray row = c->kind.toLatin1();
        QVERIFY2(!c->firstRead, row);
        QVERIFY2(c->firstMs >= c->timeoutMs - 100 && c->firstMs < c->timeoutMs + 2000, row);
        QVERIFY2(c->data.isEmpty(), row);
        QVERIFY2(c->socket->isTerminated(), row);
        QVERIFY2(!c->socket->writeData("late"), row);
        QVERIFY2(!c->socket->writeInt32(1, TByteOrder::BigEndian), row);
        QElapsedTimer timer;
        timer.start();
        QByteArray more;
        QVERIFY2(!c->socket->readData(1, more), row);
        QVERIFY2(timer.elapsed() < 100, row);   // every later read fails at once
        QVERIFY2(c->socket->wait(5000), row);   // the socket thread has ended
        QVERIFY2(!c->socket->waitConnected(1000), row);
    }
    for (auto& c : slow) {
        const QByteArray row = c->kind.toLatin1();
        QVERIFY2(c->firstRead, row);
        QCOMPARE(c->data, QByteArray("abcdefgh"));
        // Counted from the reader's start, a little after the peer began.
        QVERIFY2(c->firstMs > (c->timeoutMs == 15000 ? 9000 : c->timeoutMs), row);
        QVERIFY2(!c->socket->isTerminated(), row);
    }
    for (auto& c : closing) {
        const QByteArray row = c->kind.toLatin1();
        QVERIFY2(c->firstRead, row);
        QCOMPARE(c->data, QByteArray("last words"));
        QVERIFY2(c->upBeforeSecond, row);
        QVERIFY2(!c->secondRead, row);
        QVERIFY2(c->secondMs >= c->timeoutMs - 100, row);
        QVERIFY2(!c->socket->waitConnected(100), row);
    }
}

QTEST_GUILESS_MAIN(TestSocketReadTimeouts)
#include "tst_socket_read_timeouts.moc"
