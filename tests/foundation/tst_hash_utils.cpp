// Base64 conversion and the UTF-16 digests of text.
#include <QtTest>

#include "hash_utils.h"

// Each test slot is paired with the `_data` slot of the same name plus `_data`, and QtTest runs it
// once per row; the column names must match the `QFETCH` names.
class TestHashUtils : public QObject
{
    Q_OBJECT
private slots:
    void base64Encode_data();
    void base64Encode();
    void base64Decode_data();
    void base64Decode();
    void digestsTakeUtf16LittleEndianUnits_data();
    void digestsTakeUtf16LittleEndianUnits();
};

void TestHashUtils::base64Encode_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QByteArray() << QString();
    // The byte 0x61 fills only two of four output characters, "Y" and "Q", so the group is
    // completed with two "=".
    QTest::newRow("one byte pads twice") << QByteArray("a") << QStringLiteral("YQ==");
    QTest::newRow("three bytes no padding") << QByteArray("abc") << QStringLiteral("YWJj");
    // The bits 11111011 11111111 10111111 split into the 6-bit values 62, 63, 62, 63, the last two
    // letters of the standard alphabet.
    QTest::newRow("plus and slash alphabet") << QByteArray("\xfb\xff\xbf", 3) << QStringLiteral("+/+/");
    // The expected text comes from `QByteArray::toBase64`, which inserts no line breaks; 200 bytes
    // give 67 groups, or 268 characters.
    QTest::newRow("long data has no line breaks") << QByteArray(200, 'x') << QString::fromLatin1(QByteArray(200, 'x').toBase64());
}

void TestHashUtils::base64Encode()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, text);
    const QString encoded = THashUtils::DataToBase64(data);
    QCOMPARE(encoded, text);
    QVERIFY(!encoded.contains(QLatin1Char('\n')));
    // Every encoded row must also decode back to its bytes.
    QCOMPARE(THashUtils::Base64ToData(encoded), data);
}

void TestHashUtils::base64Decode_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("empty") << QString() << QByteArray();
    // Whitespace is dropped, leaving "YWJjZGVm", two full groups.
    QTest::newRow("spaces and line breaks are skipped") << QStringLiteral("YW Jj\nZG Vm\r\n") << QByteArray("abcdef");
    QTest::newRow("padding optional") << QStringLiteral("YQ") << QByteArray("a");
    // Characters outside the alphabet are dropped, leaving "YWJj".
    QTest::newRow("foreign characters skipped") << QStringLiteral("Y*W$J!j") << QByteArray("abc");
}

void TestHashUtils::base64Decode()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, data);
    QCOMPARE(THashUtils::Base64ToData(text), data);
}

void TestHashUtils::digestsTakeUtf16LittleEndianUnits_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("units");
    QTest::newRow("empty") << QString() << QByteArray();
    // Each UTF-16 unit is hashed low byte first, so ASCII letters are followed by a zero byte.
    QTest::newRow("ascii") << QStringLiteral("abc") << QByteArray("a\0b\0c\0", 6);
    // U+20AC is one unit, 0x20AC, stored as ac 20.
    QTest::newRow("beyond latin-1") << QString(QChar(0x20AC)) << QByteArray("\xac\x20", 2);
    // U+1F600 becomes the surrogate pair D83D DE00, each unit stored low byte first.
    QTest::newRow("surrogate pair") << QString::fromUcs4(U"\U0001F600") << QByteArray("\x3d\xd8\x00\xde", 4);
}

void TestHashUtils::digestsTakeUtf16LittleEndianUnits()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, units);
    // The reference digest is hashed straight from the unit bytes, so the digest must not depend
    // on any other text encoding.
    const QString expected = QString::fromLatin1(QCryptographicHash::hash(units, QCryptographicHash::Sha512).toHex());
    const QString digest = THashUtils::sha512(text);
    QCOMPARE(digest, expected);
    // 512 bits are 64 bytes, or 128 hex digits.
    QCOMPARE(digest.size(), 128);
    QCOMPARE(digest, digest.toLower());
    // The same unit bytes apply to any algorithm passed to `hashAsUtf16`.
    QCOMPARE(THashUtils::hashAsUtf16(text, QCryptographicHash::Md5),
             QString::fromLatin1(QCryptographicHash::hash(units, QCryptographicHash::Md5).toHex()));
}

QTEST_GUILESS_MAIN(TestHashUtils)
#include "tst_hash_utils.moc"
