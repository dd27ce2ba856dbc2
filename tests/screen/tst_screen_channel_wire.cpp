// The viewer screen channel's bytes without a thread or a socket: the viewer's messages decoded, the frame record
// header written and read, and frames split into chunks of whole records.
#include <QtTest>

#include <climits>

#include "capture_support.h"
#include "frame_record.h"
#include "screen_channel_wire.h"
#include "wire_format.h"

Q_DECLARE_METATYPE(TFrameRecordHeader)

namespace {

// Packs one big-endian 32-bit value, the form in which the viewer sends message types, lengths and
// the values that follow a type.
QByteArray word(qint32 aValue)
{
    return TWireWriter(TByteOrder::BigEndian).int32(aValue).take();
}

// Builds a message with a type, a length and then the payload itself. For example,
// payloadMessage(4, "abc") gives 4 + 4 + 3 = 11 bytes.
QByteArray payloadMessage(qint32 aType, const QByteArray& aPayload)
{
    return TWireWriter(TByteOrder::BigEndian).int32(aType).int32(aPayload.size()).bytes(aPayload).take();
}

// Records every call of the reader, in order.
class RecordingHandler : public TViewerMessageHandler
{
public:
    // One entry per handler call, in the order the calls came. Each entry is the type number with
    // its value or payload (for example "6:1" or "4:abc"), or "ignored N" for a type the reader
    // passed over.
    QStringList calls;

    bool onInputRecords(const QByteArray& aSealed) override { return note(QStringLiteral("4:") + aSealed); }
    bool onEndInput() override { return note(QStringLiteral("5")); }
    bool onInputBlock(qint32 aValue) override { return note(QStringLiteral("6:%1").arg(aValue)); }
    bool onFrameAck() override { return note(QStringLiteral("12")); }
    bool onViewerMessage(const QByteArray& aEnvelope) override { return note(QStringLiteral("13:") + aEnvelope); }
    bool onViewerData(const QByteArray& aEnvelope) override { return note(QStringLiteral("14:") + aEnvelope); }
    bool onIgnored(qint32 aType) override { return note(QStringLiteral("ignored %1").arg(aType)); }

private:
    // Calls longer than 64 characters turn into "N bytes". For example, the "4:" prefix plus a
    // payload of MaxPayloadLength bytes is noted as MaxPayloadLength + 2.
    bool note(const QString& aCall)
    {
        // Long payloads are noted by their size.
        calls.append(aCall.size() > 64 ? QStringLiteral("%1 bytes").arg(aCall.size()) : aCall);
        // Every call succeeds, so any false from readNext in these rows comes from the reader's
        // own checks, not from the handler.
        return true;
    }
};

} // namespace

class TestScreenChannelWire : public QObject
{
    Q_OBJECT
private slots:
    void viewerMessages_data();
    void viewerMessages();
    void frameRecordHeader_data();
    void frameRecordHeader();
    void frameRecordHeaderRefused_data();
    void frameRecordHeaderRefused();
    void frameChunks_data();
    void frameChunks();
    void framesThatDoNotFitAreRefused_data();
    void framesThatDoNotFitAreRefused();
};

// Each row gives the bytes fed in, how many readNext calls to make, the handler calls expected and
// the result of the last read. Many rows end in an acknowledgement word: if that word is read as
// "12", the skipped message used exactly its own bytes.
void TestScreenChannelWire::viewerMessages_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("reads");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<bool>("lastRead");

    const QByteArray ack = word(12);
    QTest::newRow("input records") << payloadMessage(4, "abc") << 1 << QStringList {"4:abc"} << true;
    QTest::newRow("end of input") << word(5) << 1 << QStringList {"5"} << true;
    QTest::newRow("input blocked") << word(6) + word(1) << 1 << QStringList {"6:1"} << true;
    QTest::newRow("input unblocked") << word(6) + word(0) << 1 << QStringList {"6:0"} << true;
    // Type 8 carries a 4-byte value that the reader skips. The second read lands on the
    // acknowledgement rather than on 77.
    QTest::newRow("8 reads its value past") << word(8) + word(77) + ack << 2 << QStringList {"ignored 8", "12"} << true;
    QTest::newRow("acknowledgement") << ack << 1 << QStringList {"12"} << true;
    QTest::newRow("message") << payloadMessage(13, "xy") << 1 << QStringList {"13:xy"} << true;
    QTest::newRow("data") << payloadMessage(14, "zz") << 1 << QStringList {"14:zz"} << true;
    // These types carry nothing after the type word, whether or not they are known types.
    for (const qint32 type : {7, 9, 10, 11, 0, 3, -1, 15, 1000}) {
        QTest::addRow("type %d reads nothing more", type)
            << word(type) + ack << 2 << QStringList {QStringLiteral("ignored %1").arg(type), "12"} << true;
    }
    // A payload type with a length of zero or less is reported as ignored after its length word,
    // and no payload is taken. The next read finds the acknowledgement.
    for (const qint32 type : {4, 13, 14}) {
        QTest::addRow("type %d of length 0 reads nothing more", type)
            << word(type) + word(0) + ack << 2 << QStringList {QStringLiteral("ignored %1").arg(type), "12"} << true;
        QTest::addRow("type %d of negative length reads nothing more", type)
            << word(type) + word(-5) + ack << 2 << QStringList {QStringLiteral("ignored %1").arg(type), "12"} << true;
    }
    // A payload of exactly MaxPayloadLength bytes is delivered. One byte more is refused, and the
    // handler is not called.
    const int limit = TScreenChannelReader::MaxPayloadLength;
    QTest::newRow("payload at the bound") << payloadMessage(4, QByteArray(limit, 'i')) << 1
                                          << QStringList {QStringLiteral("%1 bytes").arg(limit + 2)} << true;
    QTest::newRow("payload past the bound")
        << word(14) + word(limit + 1) + QByteArray(limit + 1, 'i') << 1 << QStringList {} << false;
    // Only 8 bytes follow, so the INT_MAX length has to be refused without waiting for a payload.
    QTest::newRow("largest length") << word(13) + word(INT_MAX) << 1 << QStringList {} << false;
    // Ten bytes are declared and nine are present, so the read fails with no call.
    QTest::newRow("payload cut short") << word(13) + word(10) + QByteArray(9, 'x') << 1 << QStringList {} << false;
    // Two bytes cannot make the 4-byte type word.
    QTest::newRow("type cut short") << QByteArray(2, '\0') << 1 << QStringList {} << false;
    QTest::newRow("block without its value") << word(6) << 1 << QStringList {} << false;
    QTest::newRow("nothing") << QByteArray() << 1 << QStringList {} << false;
    // Five messages read back to back, which checks that each read stops at its message's end and
    // that the calls keep their order.
    QTest::newRow("a run of messages") << word(6) + word(1) + payloadMessage(4, "r") + word(6) + word(0) + ack
            + payloadMessage(13, "m") << 5
                                       << QStringList {"6:1", "4:r", "6:0", "12", "13:m"} << true;
}

// Makes `reads` readNext calls on one reader. Every call but the last must succeed, and the last
// must match lastRead.
void TestScreenChannelWire::viewerMessages()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, reads);
    QFETCH(QStringList, calls);
    QFETCH(bool, lastRead);
    TBufferByteSource source(bytes);
    TScreenChannelReader reader(source);
    RecordingHandler handler;
    bool result = true;
    for (int i = 0; i < reads; ++i) {
        result = reader.readNext(handler);
        if (i + 1 < reads)
            QVERIFY(result);
    }
    QCOMPARE(result, lastRead);
    QCOMPARE(handler.calls, calls);
    // The check is made only after a successful read. A refused read may leave bytes unread, but a
    // successful run must consume the source exactly.
    if (lastRead)
        QVERIFY(source.atEnd());
}

void TestScreenChannelWire::frameRecordHeader_data()
{
    QTest::addColumn<TFrameRecordHeader>("header");
    // Every field of the header is set here, so each row controls every field that is written.
    const auto header = [](qint32 aLength, const QRect& aRect, quint16 aWidth, quint16 aHeight, quint8 aFormat) {
        TFrameRecordHeader h;
        h.payloadLength = aLength;
        h.rect = aRect;
        h.screenWidth = aWidth;
        h.screenHeight = aHeight;
        h.pixelFormat = aFormat;
        return h;
    };
    // Built from corner points: right() is 7 and bottom() is 4, and these inclusive edges are what
    // the header stores.
    QTest::newRow("a rectangle of a full-HD screen") << header(1234, QRect(QPoint(3, 2), QPoint(7, 4)), 1920, 1080, 4);
    QTest::newRow("one pixel at the origin") << header(1, QRect(0, 0, 1, 1), 1, 1, 6);
    QTest::newRow("an empty payload") << header(0, QRect(QPoint(10, 20), QPoint(10, 21)), 640, 480, 4);
    // The largest values each field can hold: INT_MAX length, 65535 screen sides and pixel format
    // 255.
    QTest::newRow("the widest screen and largest payload")
        << header(INT_MAX, QRect(QPoint(65534, 65534), QPoint(65534, 65534)), 65535, 65535, 255);
}

// The header goes out at its fixed offsets, little-endian, and reads back as it was written.
void TestScreenChannelWire::frameRecordHeader()
{
    QFETCH(TFrameRecordHeader, header);
    TWireWriter writer(TByteOrder::LittleEndian);
    header.write(writer);
    const QByteArray bytes = writer.data();

    // The expected bytes are built by hand at fixed offsets. Bytes 0–3 and 28–31 stay zero, as
    // does anything past byte 33.
    QByteArray expected(TFrameRecordHeader::Size, '\0');
    char* at = expected.data();
    qToLittleEndian<qint32>(header.payloadLength, at + 4);
    qToLittleEndian<qint32>(header.rect.left(), at + 8);
    qToLittleEndian<qint32>(header.rect.top(), at + 12);
    qToLittleEndian<qint32>(header.rect.right(), at + 16);
    qToLittleEndian<qint32>(header.rect.bottom(), at + 20);
    qToLittleEndian<quint16>(header.screenWidth, at + 24);
    qToLittleEndian<quint16>(header.screenHeight, at + 26);
    // The pixel format is expected in both byte 32 and byte 33.
    at[32] = char(header.pixelFormat);
    at[33] = char(header.pixelFormat);
    QCOMPARE(bytes, expected);

    // Extra bytes after the header show that read() stops after exactly Size bytes and leaves the
    // rest alone.
    const QByteArray followed = bytes + QByteArray("rest");
    TWireReader reader(followed, TByteOrder::LittleEndian);
    TFrameRecordHeader read;
    QVERIFY(read.read(reader));
    QCOMPARE(reader.position(), qint64(TFrameRecordHeader::Size));
    QCOMPARE(read.payloadLength, header.payloadLength);
    QCOMPARE(read.rect, header.rect);
    QCOMPARE(read.screenWidth, header.screenWidth);
    QCOMPARE(read.screenHeight, header.screenHeight);
    QCOMPARE(read.pixelFormat, header.pixelFormat);
}

void TestScreenChannelWire::frameRecordHeaderRefused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // A valid header. Each row below cuts it short or gives it a negative payload length at offset
    // 4.
    TFrameRecordHeader header;
    header.payloadLength = 100;
    header.rect = QRect(0, 0, 10, 10);
    TWireWriter writer(TByteOrder::LittleEndian);
    header.write(writer);
    const QByteArray good = writer.data();
    QTest::newRow("nothing") << QByteArray();
    // Six bytes end partway through the payload length field at offsets 4–7.
    QTest::newRow("the payload length cut short") << good.left(6);
    QTest::newRow("one byte short") << good.left(TFrameRecordHeader::Size - 1);
    for (const qint32 length : {-1, -36, INT_MIN}) {
        QByteArray negative = good;
        qToLittleEndian<qint32>(length, negative.data() + 4);
        QTest::addRow("payload length %d", length) << negative;
    }
}

void TestScreenChannelWire::frameRecordHeaderRefused()
{
    QFETCH(QByteArray, bytes);
    TWireReader reader(bytes, TByteOrder::LittleEndian);
    TFrameRecordHeader header;
    QVERIFY(!header.read(reader));
}

// Each record is 36 bytes plus its payload, as the "one small" row shows (10 → 46). A record joins
// the current chunk while that chunk holds at most 40960 bytes. For example, 40960 + 37 = 40997
// stays one chunk, but 40961 starts a new one. Records are never split, so one of 50036 bytes is
// its own chunk. With 2000 records of 100 bytes, each chunk takes 410 records (41000 bytes), and
// the last 360 records make 36000.
void TestScreenChannelWire::frameChunks_data()
{
    QTest::addColumn<QList<int>>("payloads");
    QTest::addColumn<QList<int>>("chunks");
    QTest::newRow("three of 30000") << QList<int> {30000, 30000, 30000} << QList<int> {60072, 30036};
    QTest::newRow("none") << QList<int> {} << QList<int> {};
    QTest::newRow("one small") << QList<int> {10} << QList<int> {46};
    QTest::newRow("one larger than a chunk") << QList<int> {50000} << QList<int> {50036};
    QTest::newRow("exactly the threshold, then one more") << QList<int> {40924, 1} << QList<int> {40997};
    QTest::newRow("one past the threshold, then one more") << QList<int> {40925, 1} << QList<int> {40961, 37};
    QTest::newRow("empty payloads") << QList<int> {0, 0} << QList<int> {72};
    QTest::newRow("many small") << QVector<int>(2000, 64).toList() << QList<int> {41000, 41000, 41000, 41000, 36000};
}

void TestScreenChannelWire::frameChunks()
{
    QFETCH(QList<int>, payloads);
    QFETCH(QList<int>, chunks);
    // Builds one record per listed payload size.
    const QByteArray records = qovtest::frameRecords(payloads);
    QList<QByteArray> split;
    QVERIFY(TFrameChunker::split(records, split));
    QList<int> sizes;
    for (const QByteArray& chunk : split)
        sizes.append(chunk.size());
    QCOMPARE(sizes, chunks);
    // The chunks joined in order must give back the input exactly. An empty split is compared as a
    // null array.
    QCOMPARE(split.isEmpty() ? QByteArray() : split.join(), records);
}

void TestScreenChannelWire::framesThatDoNotFitAreRefused_data()
{
    QTest::addColumn<QByteArray>("records");
    const QByteArray one = qovtest::frameRecords({100});
    QTest::newRow("header cut short") << one.left(20);
    QTest::newRow("payload cut short") << one.left(one.size() - 1);
    QTest::newRow("bytes after the last record") << one + QByteArray(10, 'x');
    QByteArray negative = qovtest::frameRecords({100});
    qToLittleEndian<qint32>(-1, negative.data() + 4);
    QTest::newRow("negative payload length") << negative;
    QByteArray huge = qovtest::frameRecords({100});
    qToLittleEndian<qint32>(INT_MAX, huge.data() + 4);
    // A valid record comes first and the second claims INT_MAX bytes, so the refusal arrives after
    // one record has already fit.
    QTest::newRow("payload length past the end") << one + huge;
}

void TestScreenChannelWire::framesThatDoNotFitAreRefused()
{
    QFETCH(QByteArray, records);
    // The list starts non-empty, so the check below shows a refusal clears the output rather than
    // leaving old or partial chunks behind.
    QList<QByteArray> split {QByteArray("left over")};
    QVERIFY(!TFrameChunker::split(records, split));
    QVERIFY(split.isEmpty());
}

QTEST_MAIN(TestScreenChannelWire)
#include "tst_screen_channel_wire.moc"
