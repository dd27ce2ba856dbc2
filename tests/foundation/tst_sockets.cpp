// Socket threads over real loopback TCP and local sockets: byte order, reads, time-outs, lines, budgets, servers.
#include <QtTest>
#include <QHostInfo>

#include <QNetworkInterface>
#include <QScopeGuard>

#include <atomic>

#include <sys/stat.h>
#include <unistd.h>

#include "ipc_server.h"
#include "ipc_socket.h"
#include "local_endpoint.h"
#include "idserver_net.h"
#include "sockets_peer.h"
#include "tcp_socket.h"

using qovtest::SocketsPeer;

// Each private slot runs as one test function, and a slot ending in _data fills the table of rows
// that QFETCH reads in the slot of the same name, so every row runs the test once.
class TestSockets : public QObject
{
    Q_OBJECT
private slots:
    void integersOnTheWire_data();
    void integersOnTheWire();
    void exactReadsAcrossPieces_data();
    void exactReadsAcrossPieces();
    void bytesBeforePeerCloseStillRead_data();
    void bytesBeforePeerCloseStillRead();
    void readLine_data();
    void readLine();
    void readLineRefusedPastBound();
    void failedConnectsEndInTime_data();
    void failedConnectsEndInTime();
    void terminateIsFinal();
    void terminateEndsConnectInProgress_data();
    void terminateEndsConnectInProgress();
    void writesBeforeTerminateStillSent_data();
    void writesBeforeTerminateStillSent();
    void positiveReadBudgetHonoured();
    void unreadLimitCountsBufferedBytes();
    void waitsEndWithTheirEvent_data();
    void waitsEndWithTheirEvent();
    void addressesOfBothSides();
    void localServerReplacesStaleEndpoint();
    void localServerRefusesLiveName();
};

namespace {
// Declares only the single kind column; the caller adds the rows, one per socket kind that
// openSocket accepts.
void addKinds()
{
    QTest::addColumn<QString>("kind");
}
} // namespace

void TestSockets::integersOnTheWire_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("call");
    QTest::addColumn<bool>("bigEndian");
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QByteArray>("wire");
    // Only two kinds are covered here, one connection opened by this side over TCP and one adopted
    // local connection, so both transports and both ways of opening are exercised.
    const QStringList kinds { "tcp", "local adopted" };
    for (const QString& kind : kinds) {
        const QByteArray k = kind.toLatin1() + ": ";
        // Byte order decides where the low byte goes: 1 as a big-endian int32 is 00 00 00 01 on
        // the wire, and as little-endian it is 01 00 00 00.
        QTest::newRow(k + "int32 1 big") << kind << "int32" << true << qint64(1) << QByteArray::fromHex("00000001");
        QTest::newRow(k + "int32 1 little") << kind << "int32" << false << qint64(1) << QByteArray::fromHex("01000000");
        QTest::newRow(k + "int32 -2 big") << kind << "int32" << true << qint64(-2) << QByteArray::fromHex("fffffffe");
        // 0xFEDCBA98 is above the int range, so the column keeps every value as qint64 and the
        // uint32 case converts it back to uint before writing and after reading.
        QTest::newRow(k + "uint32 big") << kind << "uint32" << true << qint64(0xFEDCBA98u) << QByteArray::fromHex("fedcba98");
        QTest::newRow(k + "uint32 little") << kind << "uint32" << false << qint64(0xFEDCBA98u)
                                           << QByteArray::fromHex("98badcfe");
        // 70250 is 0x0001126A, so little-endian puts 6a 12 01 first and five zero bytes after it.
        QTest::newRow(k + "int64 70250 little") << kind << "int64" << false << qint64(70250)
                                                << QByteArray::fromHex("6a12010000000000");
        QTest::newRow(k + "int64 big") << kind << "int64" << true << qint64(0x0102030405060708)
                                       << QByteArray::fromHex("0102030405060708");
        // -3 in two's complement is 0xFFFFFFFFFFFFFFFD, which little-endian sends as fd followed
        // by seven ff bytes.
        QTest::newRow(k + "int64 -3 little") << kind << "int64" << false << qint64(-3)
                                             << QByteArray::fromHex("fdffffffffffffff");
    }
}

void TestSockets::integersOnTheWire()
{
    QFETCH(QString, kind);
    QFETCH(QString, call);
    QFETCH(bool, bigEndian);
    const TByteOrder order = bigEndian ? TByteOrder::BigEndian : TByteOrder::LittleEndian;
    QFETCH(qint64, value);
    QFETCH(QByteArray, wire);
    SocketsPeer peer;
    auto socket = qovtest::openSocket(kind, peer);
    QVERIFY(socket);

    // Writing puts exactly the expected bytes on the wire.
    bool written = false;
    // The argument type picks the writeInt32 overload: int(value) takes the signed one and
    // uint(value) the unsigned one, and readInt32 below is chosen the same way by the type of got.
    if (call == "int32")
        written = socket->writeInt32(int(value), order);
    else if (call == "uint32")
        written = socket->writeInt32(uint(value), order);
    else
        written = socket->writeInt64(value, order);
    QVERIFY(written);
    // The peer only sees the bytes after they have crossed the connection, so its received buffer
    // is polled for up to 5 s instead of being compared once.
    QTRY_COMPARE_WITH_TIMEOUT(peer.received(), wire, 5000);

    // Reading the same bytes gives the value back.
    peer.write(wire);
    if (call == "int32") {
        int got = 0;
        QVERIFY(socket->readInt32(got, order));
        QCOMPARE(qint64(got), value);
    } else if (call == "uint32") {
        uint got = 0;
        QVERIFY(socket->readInt32(got, order));
        QCOMPARE(qint64(got), value);
    } else {
        qint64 got = 0;
        QVERIFY(socket->readInt64(got, order));
        QCOMPARE(got, value);
    }
}

void TestSockets::exactReadsAcrossPieces_data()
{
    addKinds();
    QTest::newRow("tcp") << "tcp";
    QTest::newRow("tcp adopted") << "tcp adopted";
    QTest::newRow("local") << "local";
    QTest::newRow("local adopted") << "local adopted";
}

void TestSockets::exactReadsAcrossPieces()
{
    QFETCH(QString, kind);
    SocketsPeer peer;
    auto socket = qovtest::openSocket(kind, peer);
    QVERIFY(socket);
    // More than 3 MiB, five bytes past a whole number of MiB, so the data cannot arrive as one
    // piece. The pattern i * 31 + (i >> 11) changes from byte to byte and from block to block, so
    // a lost, doubled or reordered piece changes the compared bytes.
    QByteArray big(3 * 1024 * 1024 + 5, Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i * 31 + (i >> 11));
    peer.write(big);
    peer.write("tail");
    QByteArray part;
    // A read of zero bytes succeeds at once and leaves the buffer empty.
    QVERIFY(socket->readData(0, part));
    QVERIFY(part.isEmpty());
    QVERIFY(socket->readData(1000, part));
    QCOMPARE(part, big.left(1000));
    // The buffer comes back holding only the bytes of this read, not the first 1000 as well, which
    // shows that readData replaces its output rather than adding to it.
    QVERIFY(socket->readData(big.size() - 1000, part));
    QCOMPARE(part, big.mid(1000));
    QVERIFY(socket->checkForDataOnSource(5000));
    QVERIFY(socket->readData(4, part));
    QCOMPARE(part, QByteArray("tail"));
    // Once "tail" has been read nothing is left, so a short 50 ms check must come back false.
    QVERIFY(!socket->checkForDataOnSource(50));
    // Writes of many pieces arrive whole and in order.
    QByteArray expected;
    for (int i = 0; i < 200; ++i) {
        const QByteArray piece = QByteArray::number(i) + ';';
        expected += piece;
        QVERIFY(socket->writeData(piece));
    }
    // The writes are flushed before the peer's buffer is compared, so the last pieces are not left
    // waiting on this side.
    socket->flush();
    QTRY_COMPARE_WITH_TIMEOUT(peer.received(), expected, 5000);
}

void TestSockets::bytesBeforePeerCloseStillRead_data()
{
    // Reuses the four rows of the exact-read test, one for each socket kind.
    exactReadsAcrossPieces_data();
}

void TestSockets::bytesBeforePeerCloseStillRead()
{
    QFETCH(QString, kind);
    SocketsPeer peer;
    auto socket = qovtest::openSocket(kind, peer);
    QVERIFY(socket);
    peer.write("last words");
    peer.close();
    // The peer's close does not end the socket: what it sent is still read, and writes are still accepted.
    QByteArray data;
    QVERIFY(socket->readData(10, data));
    QCOMPARE(data, QByteArray("last words"));
    // After the peer has closed, waitConnected still reports the connection as up.
    QVERIFY(socket->waitConnected(100));
    QVERIFY(socket->writeData("into the void"));
}

void TestSockets::readLine_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QByteArray>("rest");
    QTest::newRow("plain") << QByteArray("abc\r\nnext") << QString("abc\r\n") << QByteArray("next");
    // The two bytes c3 a9 are decoded as UTF-8, so the line holds one accented character and not
    // two Latin-1 characters.
    QTest::newRow("utf-8") << QByteArray("s\xc3\xa9" "ance\r\n") << QString::fromUtf8("s\xc3\xa9" "ance\r\n") << QByteArray();
    // A zero byte ends the returned text, so only "ab" comes back even though "cd\r\n" follows.
    QTest::newRow("zero byte cuts") << QByteArray("ab\0cd\r\n", 7) << QString("ab") << QByteArray();
    QTest::newRow("lone CR kept") << QByteArray("a\rb\r\n") << QString("a\rb\r\n") << QByteArray();
    // MaxLineLength - 2 letters plus CR LF makes exactly MaxLineLength bytes, the longest line
    // accepted; the trailing z must still be there to read afterwards.
    const QByteArray longest = QByteArray(TMySocketBase::MaxLineLength - 2, 'x') + "\r\n";
    QTest::newRow("longest accepted") << longest + "z" << QString::fromLatin1(longest) << QByteArray("z");
}

void TestSockets::readLine()
{
    QFETCH(QByteArray, wire);
    QFETCH(QString, line);
    QFETCH(QByteArray, rest);
    SocketsPeer peer;
    auto socket = qovtest::openSocket("tcp", peer);
    QVERIFY(socket);
    peer.write(wire);
    // Starts as "stale" so that the comparison shows readLn replaces the string rather than adding
    // to it.
    QString got("stale");
    QVERIFY(socket->readLn(got, "\r\n"));
    QCOMPARE(got, line);
    QByteArray after;
    QVERIFY(socket->readData(rest.size(), after));
    QCOMPARE(after, rest);
}

void TestSockets::readLineRefusedPastBound()
{
    SocketsPeer peer;
    auto socket = qovtest::openSocket("tcp", peer);
    QVERIFY(socket);
    // A line one byte longer than the bound is refused as soon as the bound is passed, not by a time-out.
    peer.write(QByteArray(TMySocketBase::MaxLineLength - 1, 'x') + "\r\n");
    QElapsedTimer timer;
    timer.start();
    QString got("stale");
    QVERIFY(!socket->readLn(got, "\r\n"));
    // When the line is refused the output string is cleared, not left holding "stale".
    QVERIFY(got.isEmpty());
    QVERIFY(timer.elapsed() < 3000);
}

void TestSockets::failedConnectsEndInTime_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::newRow("tcp, nobody listens") << true;
    QTest::newRow("local, unserved name") << false;
}

void TestSockets::failedConnectsEndInTime()
{
    QFETCH(bool, tcp);
    std::unique_ptr<TMySocketBase> socket;
    if (tcp) {
        // Listening on port 0 gets a free port from the system; closing the server at once leaves
        // a port on which a connect is refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const quint16 port = closed.serverPort();
        closed.close();
        socket.reset(new TTCPSocket);
        socket->setHost("127.0.0.1");
        socket->setPort(port);
    } else {
        socket.reset(new TIpcSocket);
        // A name made unique for this run, which no server listens on.
        socket->setHost(qovtest::uniqueEndpoint("qov_test_none_"));
    }
    QElapsedTimer timer;
    timer.start();
    socket->start();
    QVERIFY(!socket->waitConnected(20000));
    // The failure must be reported before the connect time-out runs out, which shows that a
    // refusal ends the connect by itself.
    QVERIFY(timer.elapsed() < socket->connectTimeout());
    // After the failed connect the socket thread finishes within a second, and after that writes
    // are refused.
    QVERIFY(socket->wait(1000));
    QVERIFY(!socket->isConnected());
    QVERIFY(!socket->writeData("x"));
}

void TestSockets::terminateEndsConnectInProgress_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("address") << QStringLiteral("127.0.0.1");
    QTest::newRow("name") << QStringLiteral("localhost");
}

void TestSockets::terminateEndsConnectInProgress()
{
    // A peer whose backlog is full never takes the connection: the connect would run its whole time-out.
    QFETCH(QString, host);
    // The name row needs a resolver that knows the name; a bare system without a hosts file does not.
    if (QHostAddress(host).isNull() && QHostInfo::fromName(host).addresses().isEmpty())
        QSKIP("this system's resolver does not know the name");
    qovtest::StalledPort stalled;
    QVERIFY(stalled.port() != 0);
    TTCPSocket socket;
    socket.setHost(host);
    socket.setPort(stalled.port());
    socket.start();
    // Not connected after 500 ms while the thread still runs, so the connect is still in progress
    // when myTerminate is called.
    QVERIFY(!socket.waitConnected(500));
    QVERIFY(socket.isRunning());
    QElapsedTimer timer;
    timer.start();
    socket.myTerminate();
    // The thread must end within half the connect time-out, and the timer checks the tighter bound
    // of 2 s.
    QVERIFY(socket.wait(socket.connectTimeout() / 2));
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!socket.isConnected());
}

void TestSockets::terminateIsFinal()
{
    SocketsPeer peer;
    auto socket = qovtest::openSocket("local", peer);
    QVERIFY(socket);
    socket->myTerminate();
    // A second myTerminate on a socket already ended is accepted without effect.
    socket->myTerminate();
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!socket->waitConnected(5000));
    QVERIFY(!socket->checkForDataOnSource(5000));
    // Both waits allow 5 s each, yet together they must return within 1 s, because an ended socket
    // fails them at once.
    QVERIFY(timer.elapsed() < 1000);
    QVERIFY(socket->wait(5000));
    QVERIFY(socket->isTerminated());
    QByteArray data;
    QVERIFY(!socket->readData(1, data));
}

void TestSockets::writesBeforeTerminateStillSent_data()
{
    exactReadsAcrossPieces_data();
}

void TestSockets::writesBeforeTerminateStillSent()
{
    // An answer written just before the connection is ended reaches the peer; writes after the end are refused.
    QFETCH(QString, kind);
    SocketsPeer peer;
    auto socket = qovtest::openSocket(kind, peer);
    QVERIFY(socket);
    // A 300000-byte message, too big to be sent in one small write, placed after a 4-byte integer.
    const QByteArray last(300000, 'w');
    QVERIFY(socket->writeInt32(1, TByteOrder::BigEndian));
    QVERIFY(socket->writeData(last));
    socket->myTerminate();
    // myTerminate refuses new writes at once, yet the bytes queued before it still go out, as the
    // checks below show.
    QVERIFY(!socket->writeData("after the end"));
    QVERIFY(socket->wait(5000));
    // The size is polled first so that the full comparison runs only once every byte has arrived.
    QTRY_COMPARE_WITH_TIMEOUT(peer.received().size(), 4 + last.size(), 5000);
    QCOMPARE(peer.received(), QByteArray::fromHex("00000001") + last);
    // The peer also sees the connection closed after the data.
    QTRY_VERIFY_WITH_TIMEOUT(peer.peerClosed(), 5000);
}

void TestSockets::positiveReadBudgetHonoured()
{
    SocketsPeer peer;
    auto socket = qovtest::openSocket("tcp", peer);
    QVERIFY(socket);
    // A budget of 4 lets only four bytes in from the connection; each byte taken in lowers the
    // budget, so after the read of 4 it is 0.
    socket->setReadBudget(4);
    peer.write("0123456789");
    QByteArray data;
    QVERIFY(socket->readData(4, data));
    QCOMPARE(data, QByteArray("0123"));
    QCOMPARE(socket->readBudget(), 0);
    // The other six bytes stay with the connection until the budget is lifted.
    QVERIFY(!socket->checkForDataOnSource(500));
    // A budget of -1 lifts the limit, and the six bytes held back by the connection come in.
    socket->setReadBudget(-1);
    QVERIFY(socket->readData(6, data));
    QCOMPARE(data, QByteArray("456789"));
}

void TestSockets::unreadLimitCountsBufferedBytes()
{
    SocketsPeer peer;
    auto socket = qovtest::openSocket("tcp", peer);
    QVERIFY(socket);
    socket->setReadBudget(6);
    peer.write("0123456789");
    // The socket thread takes six of the ten bytes in without any read, and the budget counts down
    // from 6 to 0 as it does.
    QTRY_COMPARE_WITH_TIMEOUT(socket->readBudget(), 0, 5000);
    QCOMPARE(socket->unreadBytes(), 6);
    // Six bytes are buffered already, so only two more may come in for eight unread ones. The socket thread may
    // take them at once, so the outcome is what is looked at, not the budget in between.
    socket->limitUnreadBytes(8);
    QTRY_COMPARE_WITH_TIMEOUT(socket->unreadBytes(), 8, 5000);
    QCOMPARE(socket->readBudget(), 0);
    QByteArray data;
    QVERIFY(socket->readData(8, data));
    QCOMPARE(data, QByteArray("01234567"));
    // The last two bytes, "89", stay with the connection because the budget is 0.
    QVERIFY(!socket->checkForDataOnSource(300));
    // A limit below what is buffered takes nothing more.
    socket->setReadBudget(-1);
    QVERIFY(socket->readData(1, data));
    // Byte 9 is read after this call, so a limit of 0, below what is held, sets the budget to 0
    // and stops only further intake.
    socket->limitUnreadBytes(0);
    QCOMPARE(socket->readBudget(), 0);
    QVERIFY(socket->readData(1, data));
    QCOMPARE(data, QByteArray("9"));
}

void TestSockets::waitsEndWithTheirEvent_data()
{
    QTest::addColumn<QString>("wait");
    QTest::addColumn<QString>("event");
    QTest::addColumn<bool>("result");
    QTest::newRow("data check, bytes arrive") << "data" << "bytes" << true;
    QTest::newRow("data check, socket terminated") << "data" << "terminate" << false;
    QTest::newRow("read, bytes arrive") << "read" << "bytes" << true;
    QTest::newRow("read, socket terminated") << "read" << "terminate" << false;
    QTest::newRow("connect, socket terminated") << "connect" << "terminate" << false;
    // A thread asked to stop is not kept in a wait once the waiters are woken; the socket stays up.
    QTest::newRow("data check, waiting thread stopped") << "data" << "stop waiter" << false;
    QTest::newRow("connect, waiting thread stopped") << "connect" << "stop waiter" << false;
    QTest::newRow("connect, socket stopped") << "connect" << "stop socket" << false;
    // The end wait succeeds when the socket is terminated and fails when only the waiting thread
    // is stopped.
    QTest::newRow("end wait, socket terminated") << "end" << "terminate" << true;
    QTest::newRow("end wait, waiting thread stopped") << "end" << "stop waiter" << false;
}

void TestSockets::waitsEndWithTheirEvent()
{
    // Each wait blocks without a limit on another thread and must be released by its event alone.
    QFETCH(QString, wait);
    QFETCH(QString, event);
    QFETCH(bool, result);
    SocketsPeer peer;
    qovtest::StalledPort stalled;
    std::unique_ptr<TMySocketBase> socket;
    // The connect rows need a connection that never completes, so they aim at the stalled port;
    // every other row uses a connected TCP socket.
    if (wait == "connect") {
        QVERIFY(stalled.port() != 0);
        socket.reset(new TTCPSocket);
        socket->setHost("127.0.0.1");
        socket->setPort(stalled.port());
        socket->start();
    } else {
        socket = qovtest::openSocket("tcp", peer);
        QVERIFY(socket);
    }
    // -1 means the wait has not returned yet; 1 and 0 hold its result.
    std::atomic<int> outcome { -1 };
    std::unique_ptr<QThread> waiter(QThread::create([&] {
        QByteArray data;
        bool got = false;
        if (wait == "data")
            got = socket->checkForDataOnSource(0);
        else if (wait == "read")
            got = socket->readData(4, data);
        else if (wait == "end")
            got = socket->waitDisconnected(0);
        else
            got = socket->waitConnected(0);
        outcome = got ? 1 : 0;
    }));
    waiter->start();
    // On every exit, a failed check included, the socket is terminated and the waiter joined, so
    // the thread cannot outlive the socket and locals it refers to.
    const auto release = qScopeGuard([&] {
        socket->myTerminate();
        waiter->wait();
    });
    // The wait must still be blocked after 300 ms, so the result seen below comes from the event
    // and not from an early return.
    QVERIFY(!QTest::qWaitFor([&] { return outcome.load() != -1; }, 300));

    if (event == "bytes") {
        peer.write("abcd");
    } else if (event == "stop waiter") {
        // requestInterruption only marks the waiter; wakeWaiters is what lets it see the mark and
        // leave the wait.
        waiter->requestInterruption();
        socket->wakeWaiters();
    } else if (event == "stop socket") {
        socket->requestStop();
    } else {
        socket->myTerminate();
    }
    QTRY_COMPARE_WITH_TIMEOUT(outcome.load(), result ? 1 : 0, 5000);
    // A stop of the socket ends its connection; a stop of a waiter leaves the connection up.
    QCOMPARE(socket->isTerminated(), event == "terminate" || event == "stop socket");
}

void TestSockets::addressesOfBothSides()
{
    SocketsPeer outPeer;
    auto out = qovtest::openSocket("tcp", outPeer);
    QVERIFY(out);
    QCOMPARE(out->peerAddress(), QString()); // known only for an adopted connection
    QCOMPARE(out->localAddress(), QString("127.0.0.1"));
    QVERIFY(!out->isServerSide());

    SocketsPeer inPeer;
    auto in = qovtest::openSocket("tcp adopted", inPeer);
    QVERIFY(in);
    QCOMPARE(in->peerAddress(), QString("127.0.0.1"));
    QCOMPARE(in->localAddress(), QString("127.0.0.1"));
    QVERIFY(in->isServerSide());
    // An empty address and an address held by no local interface both give an empty result.
    QCOMPARE(TTCPSocket::getMacAddressByIp(""), QString());
    QCOMPARE(TTCPSocket::getMacAddressByIp("203.0.113.254"), QString());
    // The loopback interface holds 127.0.0.1; the argument is trimmed first.
    QCOMPARE(TTCPSocket::getMacAddressByIp(" 127.0.0.1 "),
             QNetworkInterface::interfaceFromName("lo").hardwareAddress());
}

void TestSockets::localServerReplacesStaleEndpoint()
{
    const QString name = qovtest::uniqueEndpoint("qov_test_stale_");
    QString path;
    {
        // A server that vanished without removing its endpoint leaves the file behind (moved aside while
        // this one closes, so its clean-up cannot remove it).
        QLocalServer dead;
        // TLocalEndpoint::path turns the name into the endpoint path that TIpcServer is expected
        // to listen on.
        QVERIFY(dead.listen(TLocalEndpoint::path(name)));
        path = dead.fullServerName();
        // While this server is still listening the file is moved aside, so its clean-up on close
        // does not find it, and it is moved back after the scope.
        QVERIFY(QFile::rename(path, path + ".moved"));
    }
    QVERIFY(QFile::rename(path + ".moved", path));
    QVERIFY(QFileInfo::exists(path));
    TIpcServer server;
    // Listening succeeds although a file remains under the name, because no server answers there
    // any more.
    QVERIFY(server.listen(name));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(server.fullServerName()).constData(), &st), 0);
    // The permission bits for group and others are all zero, so only the owner can reach the
    // endpoint.
    QCOMPARE(int(st.st_mode & 077), 0); // reachable by this user only

    qintptr descriptor = -1;
    // The handler keeps the descriptor of the accepted connection, which is then owned by this
    // test.
    connect(&server, &TIpcServer::processNewConnection, this,
            [&descriptor](quintptr aDescriptor) { descriptor = qintptr(aDescriptor); });
    TIpcSocket client;
    client.setHost(name);
    client.start();
    QVERIFY(client.waitConnected(5000));
    server.waitForNewConnection(5000); // hands the descriptor over instead of queueing a connection
    QVERIFY(descriptor >= 0);
    ::close(int(descriptor));
}

void TestSockets::localServerRefusesLiveName()
{
    const QString name = qovtest::uniqueEndpoint("qov_test_live_");
    TIpcServer first;
    QVERIFY(first.listen(name));
    TIpcServer second;
    // A name with a live server is refused, and the first server still takes the client that
    // connects next.
    QVERIFY(!second.listen(name));
    TIpcSocket client;
    client.setHost(name);
    client.start();
    QVERIFY(client.waitConnected(5000));
    qintptr descriptor = -1;
    connect(&first, &TIpcServer::processNewConnection, this,
            [&descriptor](quintptr aDescriptor) { descriptor = qintptr(aDescriptor); });
    first.waitForNewConnection(5000);
    QVERIFY(descriptor >= 0);
    ::close(int(descriptor));
}

// Runs the tests with a QCoreApplication, no GUI; the moc include is needed because the Q_OBJECT
// class is declared in this file.
QTEST_GUILESS_MAIN(TestSockets)
#include "tst_sockets.moc"
