// Framed message transport over real sockets: records, batching, keep-alives, limits, encryption, bad frames.
#include <QtTest>

#include <QtEndian>
#include <zlib.h>

#include "io_synchronizer.h"
#include "msg_transport_thread.h"
#include "my_encryption.h"
#include "my_socket_base.h"
#include "my_zlib_compressor.h"
#include "sockets_peer.h"

using qovtest::SocketsPeer;

namespace {
// Frames larger than this are refused by the transport; the tests build frames of exactly this
// size and one byte more.
constexpr qint64 Limit = TMsgTransportThread::MaxFrameSize;

// Each record is a copy, so writeMessage gets a pointer to its own QByteArray and the caller's
// list is left as it was. Records are appended in list order, which is the order a reader must
// take them back.
QByteArray batchOf(const QList<QPair<int, QByteArray>>& aRecords)
{
    QByteArray batch;
    for (auto record : aRecords)
        TMsgTransportThread::writeMessage(record.first, &record.second, batch);
    return batch;
}

// 8-byte signed big-endian length. Zero and negative values are keep-alives with no payload, as
// splitFrames and peerFramesAreRead treat them.
QByteArray frameHeader(qint64 aLength)
{
    QByteArray header(8, Qt::Uninitialized);
    qToBigEndian<qint64>(aLength, header.data());
    return header;
}

// A frame as a conforming peer sends it.
QByteArray frameOf(const QByteArray& aBatch, quint32 aKey)
{
    QByteArray payload;
    TMyZLibCompressor::gzipCompress(aBatch, payload, -1);
    // A zero key means a plain link, so the compressed batch goes out as it is.
    if (aKey != 0)
        TMyEncryption::encryptData(aKey, payload);
    // The header counts the payload after encryption, which is the number of bytes the reader must
    // take.
    return frameHeader(payload.size()) + payload;
}

// The frames (payloads) in the bytes a transport wrote; keep-alives are counted apart.
QList<QByteArray> splitFrames(const QByteArray& aWire, int* aKeepAlives = nullptr)
{
    QList<QByteArray> frames;
    int at = 0;
    // Example: 8 zero bytes, then header(5) and 5 bytes, gives one keep-alive and one frame. A
    // frame whose payload has not fully arrived stops the scan, so partial wire data yields only
    // complete frames.
    while (at + 8 <= aWire.size()) {
        const qint64 length = qFromBigEndian<qint64>(aWire.constData() + at);
        if (length <= 0) {
            if (aKeepAlives)
                ++*aKeepAlives;
            at += 8;
            continue;
        }
        if (at + 8 + length > aWire.size())
            break;
        frames.append(aWire.mid(at + 8, int(length)));
        at += 8 + int(length);
    }
    return frames;
}

// A zlib stream of exactly aStreamSize bytes (stored blocks) whose content is one record of code 7.
QByteArray storedStreamOfSize(qint64 aStreamSize, qint64* aDataSize)
{
    // Largest length a stored deflate block can hold.
    const qint64 block = 65535;
    // A stored stream costs 2 header bytes, 4 Adler-32 bytes and 5 bytes per block on top of its
    // content. That is 6 + 5*blocks + content. Start from content = size - 6 and shrink until the
    // total fits.
    qint64 content = aStreamSize - 6;
    while (6 + 5 * ((content + block - 1) / block) + content > aStreamSize)
        --content;
    // Example: size 100 gives content 94 (total 105), shrunk to 89 (total exactly 100). Crossing a
    // block boundary adds 6 at once: content 65535 totals 65546 and 65536 totals 65552. So sizes
    // 65547 to 65551 cannot be hit, and an empty stream is returned.
    if (6 + 5 * ((content + block - 1) / block) + content != aStreamSize)
        return {};
    *aDataSize = content - TMsgTransportThread::RecordHeaderSize;
    QByteArray data(int(*aDataSize), 'q');
    const QByteArray batch = batchOf({ { 7, data } });
    QByteArray stream;
    stream.reserve(int(aStreamSize));
    // zlib stream header, followed by uncompressed stored blocks.
    stream.append("\x78\x01", 2);
    for (qint64 at = 0; at < batch.size(); at += block) {
        const quint16 n = quint16(std::min(block, batch.size() - at));
        const bool last = at + n >= batch.size();
        // First byte marks the final block with stored type. Then LEN little-endian and NLEN, its
        // one's complement, also little-endian, as a stored block header requires.
        char head[5] = { char(last ? 1 : 0), char(n & 0xff), char(n >> 8), char(~n & 0xff), char((~n >> 8) & 0xff) };
        stream.append(head, 5);
        stream.append(batch.constData() + at, n);
    }
    char adler[4];
    // Adler-32 of the uncompressed batch, seeded with 1, written big-endian as the stream trailer.
    qToBigEndian<quint32>(quint32(adler32(1, reinterpret_cast<const Bytef*>(batch.constData()), uInt(batch.size()))),
                          adler);
    stream.append(adler, 4);
    return stream;
}

// Polls the transport as its owners do, until one record arrives or the time is up.
bool readWithin(TMsgTransportThread& aTransport, int& aCode, QByteArray& aData, int aTimeoutMs)
{
    bool got = false;
    // got latches after the first success, so later polls by qWaitFor do not call read again.
    // Without it, a second record could overwrite aCode and aData.
    auto poll = [&] { return got || (got = aTransport.read(aCode, aData)); };
    return QTest::qWaitFor(poll, aTimeoutMs);
}

// A transport on a socket whose far end is a raw test peer.
struct RawLink
{
    SocketsPeer peer;
    std::unique_ptr<TMySocketBase> socket;
    std::unique_ptr<TMsgTransportThread> transport;

    // The callback is installed before start, so it is in place before the reader thread can take
    // any frame. The result is that of waitForInit.
    bool open(quint32 aKey, const QString& aKind = QStringLiteral("tcp"), std::function<void()> aOnReceived = {})
    {
        socket = qovtest::openSocket(aKind, peer);
        if (!socket)
            return false;
        transport.reset(new TMsgTransportThread(*socket, aKey));
        transport->setOnReceived(std::move(aOnReceived));
        transport->start();
        return transport->waitForInit();
    }
};

// Two transports facing each other.
struct TransportPair
{
    qovtest::SocketPair sockets;
    std::unique_ptr<TMsgTransportThread> a;
    std::unique_ptr<TMsgTransportThread> b;

    bool open(const QString& aKind, quint32 aKeyA, quint32 aKeyB)
    {
        sockets = qovtest::openSocketPair(aKind);
        if (!sockets)
            return false;
        // Both threads are started before either is waited on, so neither wait delays the other
        // side's start.
        a.reset(new TMsgTransportThread(*sockets.client, aKeyA));
        b.reset(new TMsgTransportThread(*sockets.server, aKeyB));
        a->start();
        b->start();
        return a->waitForInit() && b->waitForInit();
    }
};

// Counts living instances, so a test can see whether a queue deletes the messages it still holds.
struct Counted
{
    static int alive;
    Counted() { ++alive; }
    ~Counted() { --alive; }
};
int Counted::alive = 0;
} // namespace

class TestMsgTransport : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void recordsTravelBothWays_data();
    void recordsTravelBothWays();
    void framesOnTheWire_data();
    void framesOnTheWire();
    void idleLinkSendsKeepAlives();
    void stopEndsAnIdleLinkAtOnce_data();
    void stopEndsAnIdleLinkAtOnce();
    void recordsInWakeTheOwner();
    void peerFramesAreRead();
    void frameSizeLimit();
    void frameOnePastLimitRefusedBeforePayload();
    void badFramesEndTheLink_data();
    void badFramesEndTheLink();
    void batchRecords_data();
    void batchRecords();
    void queuePairAndSynchronizer();

private:
    // Made once in initTestCase and shared by every encrypted row; 0 stands for a plain link here
    // and in frameOf.
    quint32 fKey = 0;
};

void TestMsgTransport::initTestCase()
{
    fKey = TMyEncryption::generateOpenSSLKey();
    QVERIFY(fKey != 0);
}

void TestMsgTransport::recordsTravelBothWays_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("local, plain") << "local" << false;
    QTest::newRow("local, encrypted") << "local" << true;
    QTest::newRow("tcp, plain") << "tcp" << false;
    QTest::newRow("tcp, encrypted") << "tcp" << true;
}

void TestMsgTransport::recordsTravelBothWays()
{
    QFETCH(QString, kind);
    QFETCH(bool, encrypted);
    // Both sides get the same key, or both none.
    const quint32 key = encrypted ? fKey : 0;
    TransportPair link;
    QVERIFY(link.open(kind, key, key));

    // A 4 MiB record, with contents varying from byte to byte, to carry a record much larger than
    // the others.
    QByteArray big(4 * 1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i)
        big[i] = char((i * 7) ^ (i >> 9));
    // Records with a negative code and with empty data must come through unchanged and in order.
    const QList<QPair<int, QByteArray>> sent { { 20, "first" }, { -5, "second" }, { 110, QByteArray() },
                                                { 90, big }, { 2, "last" } };
    for (auto record : sent)
        link.a->send(record.first, record.second);
    QByteArray reply("reply");
    link.b->send(70, reply);

    for (const auto& expected : sent) {
        int code = 0;
        // "stale" shows that read overwrites data even for an empty record.
        QByteArray data("stale");
        QVERIFY(readWithin(*link.b, code, data, 10000));
        QCOMPARE(code, expected.first);
        QCOMPARE(data, expected.second);
    }
    int code = 0;
    QByteArray data;
    // All five records were taken, so nothing is left to read.
    QVERIFY(!link.b->read(code, data));
    QVERIFY(readWithin(*link.a, code, data, 10000));
    QCOMPARE(code, 70);
    QCOMPARE(data, reply);

    // Ending one side's transport leaves the other running; the owner ends it with its socket.
    link.a.reset();
    QVERIFY(link.b->isRunning());
    // Ending the socket, not a stop request, ends b, and lastError stays 0.
    link.sockets.server->myTerminate();
    QVERIFY(link.b->wait(5000));
    QCOMPARE(link.b->lastError(), 0);
    QVERIFY(!link.b->read(code, data));
}

void TestMsgTransport::framesOnTheWire_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain") << false;
    QTest::newRow("encrypted") << true;
}

void TestMsgTransport::framesOnTheWire()
{
    QFETCH(bool, encrypted);
    RawLink link;
    QVERIFY(link.open(encrypted ? fKey : 0));
    const QList<QPair<int, QByteArray>> sent { { 1, "one" }, { 2, "two" }, { 3, "three" } };
    for (auto record : sent)
        link.transport->send(record.first, record.second);

    QByteArray batch;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            batch.clear();
            // The transport may spread the records over several frames. The decoded parts are
            // joined and compared with one batch of all three.
            for (QByteArray payload : splitFrames(link.peer.received())) {
                if (encrypted) {
                    // An encrypted payload is checked for its leading 32-bit little-endian value
                    // before decryption is tried. A plain one is checked for the zlib header byte.
                    if (qFromLittleEndian<qint32>(payload.constData()) != 70250
                        || !TMyEncryption::decryptData(fKey, payload))
                        return false;
                } else if (quint8(payload.at(0)) != 0x78) {
                    return false;
                }
                QByteArray part;
                if (!TMyZLibCompressor::gzipDecompress(payload, part))
                    return false;
                batch += part;
            }
            return batch == batchOf(sent);
        }(),
        5000);
}

void TestMsgTransport::idleLinkSendsKeepAlives()
{
    RawLink link;
    QVERIFY(link.open(0, "local"));
    QElapsedTimer timer;
    timer.start();
    QTRY_VERIFY_WITH_TIMEOUT(link.peer.received().size() >= 8, 5000);
    QVERIFY(timer.elapsed() >= 1800); // the keep-alive interval, 2200 ms
    // The first keep-alive is a header of length 0.
    QCOMPARE(link.peer.received().left(8), QByteArray(8, '\0'));
    QTRY_VERIFY_WITH_TIMEOUT(link.peer.received().size() >= 16, 5000);
    int keepAlives = 0;
    // Sixteen bytes of keep-alives split into no frames and at least two keep-alives.
    QVERIFY(splitFrames(link.peer.received(), &keepAlives).isEmpty());
    QVERIFY(keepAlives >= 2);
    QVERIFY(link.transport->isRunning());
}

void TestMsgTransport::stopEndsAnIdleLinkAtOnce_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("tcp") << "tcp";
    QTest::newRow("local") << "local";
}

// An idle link's threads wait for their events alone: the reader for a frame up to the silence limit (30 s), the
// writer for a record up to the keep-alive (2.2 s), the supervisor for its workers' end. A stop ends every one of
// those waits at once.
void TestMsgTransport::stopEndsAnIdleLinkAtOnce()
{
    QFETCH(QString, kind);
    RawLink link;
    QVERIFY(link.open(0, kind));
    // Past the first keep-alive: every thread is back in its wait.
    QTRY_VERIFY_WITH_TIMEOUT(link.peer.received().size() >= 8, 5000);
    QElapsedTimer timer;
    timer.start();
    link.transport->requestStop();
    QVERIFY(link.transport->wait(10000));
    // Well under the 2.2 s keep-alive and 30 s silence waits, so a wait that timed out on its own
    // would fail here.
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(link.transport->lastError(), int(TMsgTransportThread::ErrNone));
}

// The owner is told on the reader's thread when records have come in, and they can be taken by then: an owner
// waits for that instead of looking in rounds.
void TestMsgTransport::recordsInWakeTheOwner()
{
    RawLink link;
    std::atomic<int> calls {0};
    QList<QPair<int, QByteArray>> taken;
    QMutex takenLock;
    // The callback runs on the reader's thread, so taken is shared with the test thread under
    // takenLock. Each call drains every record ready at that moment.
    QVERIFY(link.open(0, QStringLiteral("tcp"), [&] {
        ++calls;
        int code = 0;
        QByteArray data;
        QMutexLocker lock(&takenLock);
        while (link.transport->read(code, data))
            taken.append(qMakePair(code, data));
    }));
    // A keep-alive brings no record and no call; each frame one call.
    link.peer.write(frameHeader(0) + frameOf(batchOf({{1, "a"}, {2, "bb"}}), 0) + frameHeader(0));
    QTRY_COMPARE_WITH_TIMEOUT(calls.load(), 1, 5000);
    {
        QMutexLocker lock(&takenLock);
        // Both records of the one frame were ready by the first call.
        QCOMPARE(taken, (QList<QPair<int, QByteArray>> {{1, "a"}, {2, "bb"}}));
    }
    link.peer.write(frameOf(batchOf({{3, "c"}}), 0));
    const auto takenCount = [&] {
        QMutexLocker lock(&takenLock);
        return taken.size();
    };
    QTRY_COMPARE_WITH_TIMEOUT(takenCount(), 3, 5000);
    // The third frame caused exactly one more call.
    QCOMPARE(calls.load(), 2);
    QMutexLocker lock(&takenLock);
    QCOMPARE(taken.last(), qMakePair(3, QByteArray("c")));
}

void TestMsgTransport::peerFramesAreRead()
{
    RawLink link;
    QVERIFY(link.open(0));
    // Keep-alives (zero and negative lengths) between frames; one frame holding three records.
    link.peer.write(frameHeader(0) + frameHeader(-1)
                    + frameOf(batchOf({ { 1, "a" }, { 2, QByteArray() }, { 3, "ccc" } }), 0) + frameHeader(0)
                    + frameOf(batchOf({ { 4, "d" } }), 0));
    const QList<QPair<int, QByteArray>> expected { { 1, "a" }, { 2, QByteArray() }, { 3, "ccc" }, { 4, "d" } };
    for (const auto& record : expected) {
        int code = 0;
        QByteArray data;
        QVERIFY(readWithin(*link.transport, code, data, 5000));
        QCOMPARE(code, record.first);
        QCOMPARE(data, record.second);
    }
}

void TestMsgTransport::frameSizeLimit()
{
    // A frame of exactly the limit is read whole.
    qint64 dataSize = 0;
    // Stored blocks make the compressed stream exactly Limit bytes, which a compressor could not
    // be relied on to produce.
    const QByteArray stream = storedStreamOfSize(Limit, &dataSize);
    QCOMPARE(qint64(stream.size()), Limit);
    RawLink link;
    QVERIFY(link.open(0));
    link.peer.write(frameHeader(Limit) + stream);
    int code = 0;
    QByteArray data;
    // 30 s allows for reading and inflating a frame of the full limit.
    QVERIFY(readWithin(*link.transport, code, data, 30000));
    QCOMPARE(code, 7);
    QCOMPARE(qint64(data.size()), dataSize);
    // The record's data is filled with 'q'.
    QVERIFY(data.startsWith("qqqq") && data.endsWith("qqqq"));
    QVERIFY(link.transport->isRunning());
}

void TestMsgTransport::frameOnePastLimitRefusedBeforePayload()
{
    RawLink link;
    QVERIFY(link.open(0));
    QElapsedTimer timer;
    timer.start();
    link.peer.write(frameHeader(Limit + 1) + "only a few payload bytes");
    QVERIFY(link.transport->wait(5000));
    QVERIFY(timer.elapsed() < 3000); // refused at once, not after a read of the payload timed out
    QCOMPARE(link.transport->lastError(), int(TMsgTransportThread::ErrFrameTooLong));
    // The payload was never read off the socket.
    QVERIFY(link.socket->checkForDataOnSource(1000));
    QByteArray rest;
    // 24 is the length of the text written after the header. It is still on the socket, so the
    // transport ended on the header alone.
    QVERIFY(link.socket->readData(24, rest));
    QCOMPARE(rest, QByteArray("only a few payload bytes"));
}

void TestMsgTransport::badFramesEndTheLink_data()
{
    QTest::addColumn<bool>("keyed");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<int>("error");
    const QByteArray batch = batchOf({ { 1, "hello" } });
    // A key under which the frame does not decrypt on this link: about one wrong key in 256 leaves a valid padding
    // by chance, and its garbage then fails later, as inflation, under another error.
    quint32 otherKey = 0;
    // Keep drawing keys until the frame made under one fails to decrypt with fKey. Such a frame
    // then fails decryption itself rather than later inflation.
    for (bool decrypts = true; decrypts;) {
        otherKey = TMyEncryption::generateOpenSSLKey();
        QByteArray payload = frameOf(batch, otherKey).mid(8);
        decrypts = TMyEncryption::decryptData(fKey, payload);
    }
    // Keyed rows expect lastError 10; rows on a plain link expect 0.
    QTest::newRow("plain frame on an encrypted link") << true << frameOf(batch, 0) << 10;
    QTest::newRow("frame under another key") << true << frameOf(batch, otherKey) << 10;
    // Encrypted bytes reach the inflater of a plain link as they are.
    QTest::newRow("encrypted frame on a plain link") << false << frameOf(batch, otherKey) << 0;
    QByteArray bomb = qovtest::zeroStream(Limit + 1);
    QTest::newRow("compressed bomb") << false << frameHeader(bomb.size()) + bomb << 0;
    QByteArray corrupt;
    TMyZLibCompressor::gzipCompress(batch, corrupt, -1);
    // Flips one bit near the end of the compressed stream.
    corrupt[corrupt.size() - 2] = char(corrupt.at(corrupt.size() - 2) ^ 0x40);
    QTest::newRow("corrupt zlib") << false << frameHeader(corrupt.size()) + corrupt << 0;
    QByteArray truncated = batch;
    // The record's length field, at byte 4 of the batch, claims 100 bytes while "hello" has 5.
    qToLittleEndian<qint64>(100, truncated.data() + 4); // claims more than follows
    QTest::newRow("record longer than its batch") << false << frameOf(truncated, 0) << 0;
}

void TestMsgTransport::badFramesEndTheLink()
{
    QFETCH(bool, keyed);
    QFETCH(QByteArray, wire);
    QFETCH(int, error);
    RawLink link;
    QVERIFY(link.open(keyed ? fKey : 0));
    // Resident memory before the frame, to check that a frame which is refused does not leave a
    // large allocation behind.
    const qint64 before = qovtest::residentBytes();
    link.peer.write(wire);
    QVERIFY(link.transport->wait(10000));
    QCOMPARE(link.transport->lastError(), error);
    int code = 0;
    QByteArray data;
    QVERIFY(!link.transport->read(code, data));
    // Nothing near the inflated size of the bomb stayed behind.
    QVERIFY(qovtest::residentBytes() - before < 64 * 1024 * 1024);
}

void TestMsgTransport::batchRecords_data()
{
    QTest::addColumn<QByteArray>("batch");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("rest");
    QByteArray empty;
    // A record with null data is a 12-byte header alone: the code at byte 0 and an 8-byte
    // little-endian length at byte 4.
    TMsgTransportThread::writeMessage(9, nullptr, empty);
    QCOMPARE(empty.size(), 12);
    QTest::newRow("12 bytes, length 0") << empty << true << 9 << QByteArray() << QByteArray();
    // One byte short of a header, the record is not taken and the batch is left whole.
    QTest::newRow("11 bytes") << empty.left(11) << false << 0 << QByteArray() << empty.left(11);
    QByteArray two = batchOf({ { -3, "abc" }, { 4, "d" } });
    // 15 = 12-byte header + 3 bytes of "abc"; the second record stays in the batch.
    QTest::newRow("first of two") << two << true << -3 << QByteArray("abc") << two.mid(15);
    QByteArray negative = batchOf({ { 5, "" } }) + "tail";
    // A negative length is read as no data: the record is taken with empty data and only its
    // header is consumed.
    qToLittleEndian<qint64>(-7, negative.data() + 4);
    QTest::newRow("negative length") << negative << true << 5 << QByteArray() << QByteArray("tail");
    QByteArray shortData = batchOf({ { 6, "abcdef" } });
    // 12 + 6 - 2 = 16 bytes, fewer than the header promises, so nothing is taken.
    shortData.chop(2);
    QTest::newRow("data cut short") << shortData << false << 0 << QByteArray() << shortData;
}

void TestMsgTransport::batchRecords()
{
    QFETCH(QByteArray, batch);
    QFETCH(bool, taken);
    QFETCH(int, code);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, rest);
    int gotCode = 0;
    QByteArray gotData("stale");
    // readMessage consumes the record it takes from the front of batch. On false it changes
    // neither batch nor data, which the "stale" check below confirms.
    QCOMPARE(TMsgTransportThread::readMessage(gotCode, gotData, batch), taken);
    QCOMPARE(batch, rest);
    if (taken) {
        QCOMPARE(gotCode, code);
        QCOMPARE(gotData, data);
    } else {
        QCOMPARE(gotData, QByteArray("stale"));
    }
}

void TestMsgTransport::queuePairAndSynchronizer()
{
    TIOSynchronizer sync;
    // The synchronizer starts with 2 available in its frame window.
    QCOMPARE(sync.fFrameWindow.available(), 2);
    {
        TMsgManager<Counted> queue;
        auto* first = new Counted;
        auto* second = new Counted;
        queue.addInMsg(first);
        queue.addInMsg(second);
        queue.addOutMsg(new Counted);
        queue.addOutMsg(new Counted);
        // In-messages come back in the order they were added. nullptr marks an empty queue, and
        // each message taken belongs to the caller, who deletes it.
        QCOMPARE(queue.takeInMsg(), first);
        QCOMPARE(queue.takeInMsg(), second);
        QCOMPARE(queue.takeInMsg(), nullptr);
        delete first;
        delete second;
        // The two out-messages are still held by the queue.
        QCOMPARE(Counted::alive, 2);
    }
    QCOMPARE(Counted::alive, 0); // what was still queued went with the queue
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestMsgTransport)
#include "tst_msg_transport.moc"
