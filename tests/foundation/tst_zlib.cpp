// zlib streams: the bare RFC 1950 form, round trips, broken input and bounded inflation.
#include <QtTest>

#include <zlib.h>

#include "my_zlib_compressor.h"
#include "sockets_peer.h"

using qovtest::zeroStream;

// Each slot checks gzipCompress and gzipDecompress against Qt's own zlib output, against damaged
// input, and against the inflation limit.
class TestZLib : public QObject
{
    Q_OBJECT
private slots:
    void roundTrip_data();
    void roundTrip();
    void emptyInputs();
    void brokenStreamsRefused_data();
    void brokenStreamsRefused();
    void limitIsExact();
    void compressedBombRefused();
};

void TestZLib::roundTrip_data()
{
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<int>("level");
    QTest::newRow("one byte") << QByteArray("x") << -1;
    QTest::newRow("text") << QByteArray("<kvex_message><code>20</code></kvex_message>").repeated(50) << -1;
    // The seeded generator gives the same 3 MiB + 17 bytes on every run, so any failure can be
    // repeated; random bytes barely shrink, so the packed form stays about as large as the input.
    QByteArray noise(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    QRandomGenerator rng(7);
    for (char& c : noise)
        c = static_cast<char>(rng.generate());
    QTest::newRow("3 MiB noise, fastest") << noise << 1;
    QTest::newRow("3 MiB noise, default") << noise << -1;
}

void TestZLib::roundTrip()
{
    QFETCH(QByteArray, plain);
    QFETCH(int, level);
    QByteArray packed;
    QVERIFY(TMyZLibCompressor::gzipCompress(plain, packed, level));
    // The bare zlib form: header byte 0x78 first, no size prefix; the same bytes Qt writes after its prefix.
    QCOMPARE(static_cast<quint8>(packed.at(0)), quint8(0x78));
    // Only the default level should match qCompress byte for byte. qCompress puts a 4-byte size
    // prefix in front of the stream, so mid(4) removes it.
    if (level == -1)
        QCOMPARE(packed, qCompress(plain, -1).mid(4));
    // The output starts non-empty, so passing shows that decompression replaces it rather than
    // appending to it.
    QByteArray unpacked("stale");
    QVERIFY(TMyZLibCompressor::gzipDecompress(packed, unpacked));
    QCOMPARE(unpacked, plain);
}

void TestZLib::emptyInputs()
{
    QByteArray out("stale");
    // Compressing nothing succeeds with empty output, while decompressing nothing fails.
    QVERIFY(TMyZLibCompressor::gzipCompress(QByteArray(), out, -1));
    QVERIFY(out.isEmpty());
    out = "stale";
    QVERIFY(!TMyZLibCompressor::gzipDecompress(QByteArray(), out));
    QVERIFY(out.isEmpty());
    // A valid stream of nothing inflates to nothing, which counts as a failure.
    const QByteArray nothing = zeroStream(0);
    QVERIFY(!nothing.isEmpty());
    QVERIFY(!TMyZLibCompressor::gzipDecompress(nothing, out));
    QVERIFY(out.isEmpty());
}

void TestZLib::brokenStreamsRefused_data()
{
    QTest::addColumn<QByteArray>("input");
    QByteArray good;
    TMyZLibCompressor::gzipCompress(QByteArray("hello hello hello hello"), good, -1);
    QByteArray flipped = good;
    // XOR with 0x55 always changes the last byte, which belongs to the 4-byte Adler-32 trailer, so
    // only the checksum is wrong.
    flipped[flipped.size() - 1] = static_cast<char>(flipped.at(flipped.size() - 1) ^ 0x55); // Adler-32 broken
    QTest::newRow("checksum") << flipped;
    // Cutting 5 bytes drops the whole trailer and one byte of deflate data.
    QTest::newRow("truncated") << good.left(good.size() - 5);
    QTest::newRow("header only") << good.left(2);
    // Here the stream is preceded by qCompress's 4-byte length, so byte 0 is not a zlib header.
    QTest::newRow("size-prefixed form") << qCompress(QByteArray("hello hello hello hello"), -1);
    QTest::newRow("garbage") << QByteArray("not a zlib stream at all");
}

void TestZLib::brokenStreamsRefused()
{
    QFETCH(QByteArray, input);
    QByteArray out("stale");
    QVERIFY(!TMyZLibCompressor::gzipDecompress(input, out));
    // Every refused row must also leave the output emptied.
    QVERIFY(out.isEmpty());
}

void TestZLib::limitIsExact()
{
    const QByteArray stream = zeroStream(1000);
    QByteArray out;
    // The limit counts inflated bytes and is inclusive: 1000 zero bytes pass a limit of 1000 but
    // fail one of 999.
    QVERIFY(TMyZLibCompressor::gzipDecompress(stream, out, 1000));
    QCOMPARE(out, QByteArray(1000, '\0'));
    QVERIFY(!TMyZLibCompressor::gzipDecompress(stream, out, 999));
    QVERIFY(out.isEmpty());
}

void TestZLib::compressedBombRefused()
{
    // About 100 KiB on the wire that would inflate one byte past the default limit; exactly the limit passes.
    const QByteArray bomb = zeroStream(TMyZLibCompressor::DefaultInflateLimit + 1);
    // This shows the bomb is small on the wire compared with what it inflates to.
    QVERIFY(bomb.size() < 200 * 1024);
    QByteArray out;
    QVERIFY(!TMyZLibCompressor::gzipDecompress(bomb, out));
    QVERIFY(out.isEmpty());
    QVERIFY(TMyZLibCompressor::gzipDecompress(zeroStream(TMyZLibCompressor::DefaultInflateLimit), out));
    QCOMPARE(out.size(), int(TMyZLibCompressor::DefaultInflateLimit));
}

QTEST_GUILESS_MAIN(TestZLib)
#include "tst_zlib.moc"
