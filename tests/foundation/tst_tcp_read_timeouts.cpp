// TCP's 15000 ms read time-out: three connections watched side by side, so the program takes one time-out.
#include <QtTest>

#include "sockets_peer.h"
#include "tcp_socket.h"

using qovtest::SocketsPeer;

class TestTcpReadTimeouts : public QObject
{
    Q_OBJECT
private slots:
    void timeoutsSideBySide();
};

namespace {
struct Outcome
{
    bool firstRead = false;
    bool secondRead = false;
    bool upBeforeSecond = false;
    qint64 elapsed = 0;
    QByteArray data;
};
} // namespace

void TestTcpReadTimeouts::timeoutsSideBySide()
{
    SocketsPeer silentPeer, slowPeer, closingPeer;
    auto silent = qovtest::openSocket("tcp adopted", silentPeer);
    auto slow = qovtest::openSocket("tcp", slowPeer);
    auto closing = qovtest::openSocket("tcp adopted", closingPeer);
    QVERIFY(silent && slow && closing);
    QCOMPARE(silent->readTimeout(), 15000);

    Outcome silentOut, slowOut, closingOut;
    // Four bytes and then nothing: a read of eight gives up after the time-out.
    std::unique_ptr<QThread> silentReader(QThread::create([&] {
        QElapsedTimer timer;
        timer.start();
        silentOut.firstRead = silent->readData(8, silentOut.data);
        silentOut.elapsed = timer.elapsed();
    }));
    // Four bytes, a 10 s pause, four more: inside the time-out, the read succeeds.
    std::unique_ptr<QThread> slowReader(QThread::create([&] {
        QElapsedTimer timer;
        timer.start();
        slowOut.firstRead = slow->readData(8, slowOut.data);
        slowOut.elapsed = timer.elapsed();
    }));
    // Last bytes and a close: they are read; the connection counts as up until the next read times out.
    std::unique_ptr<QThread> closingReader(QThread::create([&] {
        closingOut.firstRead = closing->readData(3, closingOut.data);
        closingOut.upBeforeSecond = closing->waitConnected(100);
        QElapsedTimer timer;
        timer.start();
        QByteArray more;
        closingOut.secondRead = closing->readData(1, more);
        closingOut.elapsed = timer.elapsed();
    }));
    silentPeer.write("1234");
    slowPeer.trickle("abcdefgh", 4, 10000);
    closingPeer.write("bye");
    closingPeer.close();
    silentReader->start();
    slowReader->start();
    closingReader->start();
    QVERIFY(silentReader->wait(40000));
    QVERIFY(slowReader->wait(40000));
    QVERIFY(closingReader->wait(40000));

    QVERIFY(!silentOut.firstRead);
    QVERIFY(silentOut.elapsed >= 14900);
    QVERIFY(silentOut.data.isEmpty());
    QVERIFY(silent->isTerminated());
    QVERIFY(!silent->writeData("late"));

    QVERIFY(slowOut.firstRead);
    QCOMPARE(slowOut.data, QByteArray("abcdefgh"));
    QVERIFY(slowOut.elapsed >= 9900);
    QVERIFY(!slow->isTerminated());

    QVERIFY(closingOut.firstRead);
    QCOMPARE(closingOut.data, QByteArray("bye"));
    QVERIFY(closingOut.upBeforeSecond);
    QVERIFY(!closingOut.secondRead);
    QVERIFY(closingOut.elapsed >= 14900);
    QVERIFY(!closing->waitConnected(100));
}

QTEST_GUILESS_MAIN(TestTcpReadTimeouts)
#include "tst_tcp_read_timeouts.moc"
