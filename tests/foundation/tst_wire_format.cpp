// Integers by named byte order, bounded reads from byte ranges, and the sealed payload.
#include <QtTest>

#include "my_encryption.h"
#include "wire_format.h"

// Each test below writes or reads through TWireWriter, TWireReader or TSealedPayload alone, with
// its cases coming from the paired _data function.
class TestWireFormat : public QObject
{
    Q_OBJECT
private slots:
    void writerPutsEachOrder_data();
    void writerPutsEachOrder();
    void readerRefusesPastTheEnd_data();
    void readerRefusesPastTheEnd();
    void sealedPayloadRoundTrip_data();
    void sealedPayloadRoundTrip();
    void sealedPayloadRefuses_data();
    void sealedPayloadRefuses();
};

void TestWireFormat::writerPutsEachOrder_data()
{
    QTest::addColumn<bool>("big");
    QTest::addColumn<QByteArray>("wire");
    // int16 -2, uint32 0xFEDCBA98, int64 70250, then two raw bytes.
    QTest::newRow("big-endian") << true << QByteArray::fromHex("fffe" "fedcba98" "000000000001126a" "abcd");
    QTest::newRow("little-endian") << false << QByteArray::fromHex("feff" "98badcfe" "6a12010000000000" "abcd");
}

void TestWireFormat::writerPutsEachOrder()
{
    QFETCH(bool, big);
    QFETCH(QByteArray, wire);
    const TByteOrder order = big ? TByteOrder::BigEndian : TByteOrder::LittleEndian;
    const QByteArray written =
        TWireWriter(order).int16(-2).uint32(0xFEDCBA98u).int64(70250).bytes(QByteArray::fromHex("abcd")).take();
    QCOMPARE(written, wire);

    TWireReader reader(wire, order);
    qint16 a = 0;
    quint32 b = 0;
    qint64 c = 0;
    QByteArray d;
    // The checks short-circuit, so the first failed read ends the chain; they read in the order
    // the values were written.
    QVERIFY(reader.int16(a) && reader.uint32(b) && reader.int64(c) && reader.bytes(2, d));
    QCOMPARE(a, qint16(-2));
    QCOMPARE(b, 0xFEDCBA98u);
    QCOMPARE(c, qint64(70250));
    QCOMPARE(d, QByteArray::fromHex("abcd"));
    // The 2 + 4 + 8 + 2 = 16 bytes are used up exactly.
    QVERIFY(reader.atEnd());
}

void TestWireFormat::readerRefusesPastTheEnd_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("read");
    QTest::addColumn<qint64>("count");
    // count is used only by the "bytes" and "skip" rows; the integer rows need 4 or 8 bytes and
    // get one fewer.
    QTest::newRow("int32 of three bytes") << QByteArray(3, 'x') << "int32" << qint64(0);
    QTest::newRow("int64 of seven bytes") << QByteArray(7, 'x') << "int64" << qint64(0);
    QTest::newRow("bytes past the end") << QByteArray(10, 'x') << "bytes" << qint64(11);
    QTest::newRow("negative count") << QByteArray(10, 'x') << "bytes" << qint64(-1);
    // 2^40 far exceeds the 10 bytes present, so a size check must refuse it before any allocation
    // of that size.
    QTest::newRow("huge count") << QByteArray(10, 'x') << "bytes" << (qint64(1) << 40);
    QTest::newRow("skip past the end") << QByteArray(4, 'x') << "skip" << qint64(5);
    QTest::newRow("empty range") << QByteArray() << "int32" << qint64(0);
}

void TestWireFormat::readerRefusesPastTheEnd()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, read);
    QFETCH(qint64, count);
    TWireReader reader(data, TByteOrder::BigEndian);
    qint32 i32 = 0;
    qint64 i64 = 0;
    QByteArray bytes;
    // Each branch assigns ok, so the starting value only matters if none runs.
    bool ok = true;
    if (read == "int32")
        ok = reader.int32(i32);
    else if (read == "int64")
        ok = reader.int64(i64);
    else if (read == "bytes")
        ok = reader.bytes(count, bytes);
    else
        ok = reader.skip(count);
    QVERIFY(!ok);
    // A refused bytes read leaves its output empty, not holding a partial copy.
    QVERIFY(bytes.isEmpty());
    // A failed reader stays failed: nothing after it reads stale or shifted bytes.
    QVERIFY(reader.failed());
    // After a failure the reader reports nothing remaining, even where some input was never
    // consumed.
    QCOMPARE(reader.remaining(), qint64(0));
    qint16 small = 0;
    // Even a 2-byte read is refused after the failure, including on the 10-byte rows that still
    // held enough bytes.
    QVERIFY(!reader.int16(small));
}

void TestWireFormat::sealedPayloadRoundTrip_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QByteArray>("plain");
    QTest::newRow("compressed only") << false << QByteArray(5000, 'a');
    QTest::newRow("compressed and encrypted") << true << QByteArray(5000, 'a');
    QTest::newRow("one byte, encrypted") << true << QByteArray("z");
}

void TestWireFormat::sealedPayloadRoundTrip()
{
    QFETCH(bool, encrypted);
    QFETCH(QByteArray, plain);
    // The compressed-only row seals with handle 0, and the encrypted rows use a handle from
    // addOpenSSLKey, which must not be 0.
    const quint32 key = encrypted ? TMyEncryption::addOpenSSLKey(QByteArray(32, '\x11')) : 0;
    if (encrypted)
        QVERIFY(key != 0);
    QByteArray sealed;
    QCOMPARE(TSealedPayload::seal(key, plain, sealed), TSealedPayload::Ok);
    // The sealed form carries no run of the plain bytes (checked where the run is too long to match by chance).
    if (plain.size() >= 64)
        QVERIFY(!sealed.contains(plain.left(64)));
    QByteArray opened;
    // The last argument caps the opened size; here it equals the plain size exactly, so the full
    // payload fits.
    QCOMPARE(TSealedPayload::open(key, sealed, opened, plain.size()), TSealedPayload::Ok);
    QCOMPARE(opened, plain);
}

void TestWireFormat::sealedPayloadRefuses_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("result");
    // A cap one byte under the real size must make inflation fail rather than truncate the output.
    QTest::newRow("inflates past the cap") << "cap" << int(TSealedPayload::InflateFailed);
    // Padding can come out right under the wrong key (about 1 in 256), then the stream fails: either way, no plain.
    QTest::newRow("wrong key") << "key" << -1;
    // Twenty bytes is too short to decrypt, so the envelope fails at the crypto step, before
    // inflation.
    QTest::newRow("cut envelope") << "cut" << int(TSealedPayload::CryptoFailed);
    // Bytes that are encrypted correctly but are not compressed data pass decryption and fail at
    // inflation.
    QTest::newRow("not a zlib stream") << "garbage" << int(TSealedPayload::InflateFailed);
}

void TestWireFormat::sealedPayloadRefuses()
{
    QFETCH(QString, fault);
    QFETCH(int, result);
    const quint32 key = TMyEncryption::addOpenSSLKey(QByteArray(32, '\x22'));
    const quint32 other = TMyEncryption::addOpenSSLKey(QByteArray(32, '\x33'));
    // A large payload makes the cap, cut and garbage faults occur well inside the sealed data.
    const QByteArray plain(100000, 'q');
    QByteArray sealed;
    QCOMPARE(TSealedPayload::seal(key, plain, sealed), TSealedPayload::Ok);
    qint64 cap = plain.size();
    quint32 openKey = key;
    if (fault == "cap")
        cap = plain.size() - 1;
    else if (fault == "key")
        openKey = other;
    else if (fault == "cut")
        sealed.truncate(20);
    else if (fault == "garbage")
        QVERIFY(TMyEncryption::encryptData(key, sealed = QByteArray(300, 'g')));
    // Seeded with bytes so the test can show open clears its output on failure.
    QByteArray opened("left over");
    const int opening = TSealedPayload::open(openKey, sealed, opened, cap);
    QVERIFY(opening != TSealedPayload::Ok);
    // A negative result in the row accepts any refusal code; otherwise the exact code must match.
    if (result >= 0)
        QCOMPARE(opening, result);
    QVERIFY(opened.isEmpty());
}

QTEST_GUILESS_MAIN(TestWireFormat)
#include "tst_wire_format.moc"
