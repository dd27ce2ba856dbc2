// The stateless helpers: check digit, Internet-ID forms, password rules, UTF-16 bytes, string lists,
// pixel formats and paths.
#include <QtTest>

#include "common_utils.h"

class TestCommonUtils : public QObject
{
    Q_OBJECT
private slots:
    void checkDigit_data();
    void checkDigit();
    void generatedInternetIdCarriesItsCheckDigit();
    void normalizeInternetId_data();
    void normalizeInternetId();
    void decorateInternetId_data();
    void decorateInternetId();
    void isDigitString_data();
    void isDigitString();
    void passwordStrength_data();
    void passwordStrength();
    void generatedPasswordsStayInRange();
    void pixelFormat_data();
    void pixelFormat();
    void trailingPathDelimiter_data();
    void trailingPathDelimiter();
    void utf16Bytes_data();
    void utf16Bytes();
    void oddUtf16ByteIsIgnored();
    void byteArrayEquality_data();
    void byteArrayEquality();
    void stringListText_data();
    void stringListText();
    void stringListParsing_data();
    void stringListParsing();
    void workIpcIdIsAnUnsigned64BitNumber();
};

void TestCommonUtils::checkDigit_data()
{
    QTest::addColumn<QString>("digits");
    QTest::addColumn<QString>("check");

    QTest::newRow("remainder 10 keeps its last digit") << "12345678901" << "0";
    QTest::newRow("remainder 0") << "11111111111" << "0";
    QTest::newRow("single weight") << "10000000000" << "1";
    QTest::newRow("weights count from one") << "01" << "2";
    QTest::newRow("surrounding spaces trimmed") << "  10000000000 " << "1";
    QTest::newRow("letter") << "1234a678901" << "";
    QTest::newRow("inner space") << "123 45" << "";
    QTest::newRow("spaces only") << "   " << "";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("non-ASCII digit") << QString::fromUtf8("12\u0663") << "";
}

void TestCommonUtils::checkDigit()
{
    QFETCH(QString, digits);
    QFETCH(QString, check);
    QCOMPARE(TCommonUtils::generateCheckDigit(digits), check);
}

void TestCommonUtils::generatedInternetIdCarriesItsCheckDigit()
{
    for (int i = 0; i < 200; ++i) {
        const QString id = TCommonUtils::generateInternetId(QString());
        QCOMPARE(id.size(), 12);
        QVERIFY2(TCommonUtils::isDigitString(id), qPrintable(id));
        for (int position : {0, 3, 6, 9})
            QVERIFY2(id.at(position) != QLatin1Char('0'), qPrintable(id));
        QCOMPARE(id.right(1), TCommonUtils::generateCheckDigit(id.left(11)));
    }
    // With a separator each group is followed by it, and the check digit covers the digits alone.
    const QString separated = TCommonUtils::generateInternetId(QStringLiteral("-"));
    QCOMPARE(separated.size(), 16);
    QCOMPARE(separated.count(QLatin1Char('-')), 4);
    QString digits = separated.left(15);
    digits.remove(QLatin1Char('-'));
    QCOMPARE(separated.right(1), TCommonUtils::generateCheckDigit(digits));
}

void TestCommonUtils::normalizeInternetId_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("normal");

    QTest::newRow("separators") << " 123-456;789 " << "123456789";
    QTest::newRow("quotes and colons") << "\"12:34'56\"" << "123456";
    QTest::newRow("upper case, other characters kept") << "ab_c.1" << "AB_C.1";
    QTest::newRow("empty") << "" << "";
}

void TestCommonUtils::normalizeInternetId()
{
    QFETCH(QString, input);
    QFETCH(QString, normal);
    QCOMPARE(TCommonUtils::normalizeInternetId(input), normal);
}

void TestCommonUtils::decorateInternetId_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("display");

    QTest::newRow("nine digits") << " 123-456;789 " << "123-456-789";
    QTest::newRow("twelve digits") << "123456789012" << "123-456-789-012";
    QTest::newRow("twelve digits, already grouped") << "123-456-789-012" << "123-456-789-012";
    QTest::newRow("short text unchanged") << "12-34" << "12-34";
    QTest::newRow("ten digits unchanged, not normalised") << " 12345 67890" << " 12345 67890";
    QTest::newRow("nine with a letter unchanged") << "12345678a" << "12345678a";
    QTest::newRow("empty") << "" << "";
}

void TestCommonUtils::decorateInternetId()
{
    QFETCH(QString, input);
    QFETCH(QString, display);
    QCOMPARE(TCommonUtils::decorateInternetId(input), display);
}

void TestCommonUtils::isDigitString_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("digits");

    QTest::newRow("digits") << "0123" << true;
    QTest::newRow("Unicode digits") << QString::fromUtf8("\u0661\u0662") << true;
    QTest::newRow("space inside the text") << " 12" << false;
    QTest::newRow("letter") << "12a" << false;
    QTest::newRow("spaces only") << "  " << false;
    QTest::newRow("empty") << "" << false;
}

void TestCommonUtils::isDigitString()
{
    QFETCH(QString, text);
    QFETCH(bool, digits);
    QCOMPARE(TCommonUtils::isDigitString(text), digits);
}

void TestCommonUtils::passwordStrength_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("secure");

    QTest::newRow("four equal letters") << "aaaa" << false;
    QTest::newRow("single digit") << "7" << false;
    QTest::newRow("single letter") << "x" << false;
    QTest::newRow("rising from 0") << "0123" << false;
    QTest::newRow("rising long") << "3456789" << false;
    QTest::newRow("falling to 0") << "3210" << false;
    QTest::newRow("falling from 9") << "98765" << false;
    QTest::newRow("two rising digits") << "45" << false;
    QTest::newRow("three spaces") << "   " << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("rising with a skipped step") << "1235" << true;
    QTest::newRow("rising wraps from 9 to 0") << "7890" << true;
    QTest::newRow("letter then rising digits") << "a1234" << true;
    QTest::newRow("rising digits then letter") << "1234a" << true;
    QTest::newRow("mixed") << "k7#pQ" << true;
    QTest::newRow("rising run after a space") << " 123" << true;
    QTest::newRow("equal but for one") << "aaab" << true;
}

void TestCommonUtils::passwordStrength()
{
    QFETCH(QString, password);
    QFETCH(bool, secure);
    QCOMPARE(TCommonUtils::isPasswordSecure(password), secure);
}

void TestCommonUtils::generatedPasswordsStayInRange()
{
    int smallest = 10000;
    int largest = 0;
    for (int i = 0; i < 20000; ++i) {
        const QString password = TCommonUtils::generateNewPassword(false);
        bool ok = false;
        const int value = password.toInt(&ok);
        QVERIFY(ok);
        QCOMPARE(password.size(), 4);
        smallest = qMin(smallest, value);
        largest = qMax(largest, value);
    }
    QVERIFY(smallest >= 1000);
    QVERIFY(largest <= 9998);
    // 20000 draws over 8999 values reach both ends of the range in practice.
    QVERIFY(smallest < 1100);
    QVERIFY(largest > 9900);
}

void TestCommonUtils::pixelFormat_data()
{
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("format");

    QTest::newRow("1") << 1 << 1;
    QTest::newRow("4") << 4 << 2;
    QTest::newRow("8") << 8 << 3;
    QTest::newRow("16") << 16 << 5;
    QTest::newRow("24") << 24 << 6;
    QTest::newRow("32") << 32 << 4;
    QTest::newRow("0") << 0 << 4;
    QTest::newRow("15") << 15 << 4;
    QTest::newRow("negative") << -8 << 4;
}

void TestCommonUtils::pixelFormat()
{
    QFETCH(int, bits);
    QFETCH(int, format);
    QCOMPARE(TCommonUtils::intToPixelFormat(bits), format);
}

void TestCommonUtils::trailingPathDelimiter_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("withDelimiter");

    QTest::newRow("empty") << "" << "/";
    QTest::newRow("added") << "/home/u/QOV Host" << "/home/u/QOV Host/";
    QTest::newRow("kept") << "/home/u/" << "/home/u/";
    QTest::newRow("root") << "/" << "/";
}

void TestCommonUtils::trailingPathDelimiter()
{
    QFETCH(QString, path);
    QFETCH(QString, withDelimiter);
    QCOMPARE(TCommonUtils::includeTrailingPathDelimiter(path), withDelimiter);
}

void TestCommonUtils::utf16Bytes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("ASCII") << "Ab" << QByteArray::fromHex("41006200");
    QTest::newRow("Cyrillic") << QString::fromUtf8("\u0416") << QByteArray::fromHex("1604");
    QTest::newRow("surrogate pair") << QString::fromUtf8("\U0001F600") << QByteArray::fromHex("3dd800de");
    QTest::newRow("empty") << "" << QByteArray();
    QTest::newRow("null") << QString() << QByteArray();
}

void TestCommonUtils::utf16Bytes()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(TCommonUtils::stringToUtf16ByteArray(text), bytes);
    QCOMPARE(TCommonUtils::utf16ByteArrayToString(bytes), text.isNull() ? QString(QLatin1String("")) : text);
    QVERIFY(!TCommonUtils::utf16ByteArrayToString(bytes).isNull() || bytes.isEmpty());
}

void TestCommonUtils::oddUtf16ByteIsIgnored()
{
    QCOMPARE(TCommonUtils::utf16ByteArrayToString(QByteArray::fromHex("4100620063")), QStringLiteral("Ab"));
    QCOMPARE(TCommonUtils::utf16ByteArrayToString(QByteArray::fromHex("41")), QString());
}

void TestCommonUtils::byteArrayEquality_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<bool>("equal");

    QTest::newRow("same bytes") << QByteArray("abc") << QByteArray("abc") << true;
    QTest::newRow("different byte") << QByteArray("abc") << QByteArray("abd") << false;
    QTest::newRow("prefix") << QByteArray("ab") << QByteArray("abc") << false;
    QTest::newRow("embedded zero") << QByteArray("a\0b", 3) << QByteArray("a\0c", 3) << false;
    QTest::newRow("two empty") << QByteArray() << QByteArray("") << true;
}

void TestCommonUtils::byteArrayEquality()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(bool, equal);
    QCOMPARE(TCommonUtils::isByteArrayEqual(first, second), equal);
    QCOMPARE(TCommonUtils::isByteArrayEqual(second, first), equal);
}

void TestCommonUtils::stringListText_data()
{
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("a, empty, b") << QStringList{"a", "", "b"}
                                 << QByteArray::fromHex("fffe" "61000d000a00" "0d000a00" "62000d000a00");
    QTest::newRow("one non-ASCII item") << QStringList{QString::fromUtf8("\u0416x")}
                                        << QByteArray::fromHex("fffe" "16047800" "0d000a00");
    QTest::newRow("one empty item") << QStringList{""} << QByteArray::fromHex("fffe0d000a00");
    QTest::newRow("empty list") << QStringList() << QByteArray();
}

void TestCommonUtils::stringListText()
{
    QFETCH(QStringList, items);
    QFETCH(QByteArray, bytes);
    QCOMPARE(TCommonUtils::saveTextAsStringListUtf16(items), bytes);
    QCOMPARE(TCommonUtils::parseStringListUtf16(bytes), items);
}

void TestCommonUtils::stringListParsing_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("items");

    QTest::newRow("LF line ends") << QByteArray::fromHex("fffe" "61000a00" "62000a00") << QStringList{"a", "b"};
    QTest::newRow("no final line end") << QByteArray::fromHex("fffe" "61000d000a00" "6200") << QStringList{"a", "b"};
    QTest::newRow("big-endian mark") << QByteArray::fromHex("feff" "0061000d000a") << QStringList{"a"};
    QTest::newRow("no mark: 8-bit text") << QByteArray("7\r\n42\r\n") << QStringList{"7", "42"};
    QTest::newRow("mark only") << QByteArray::fromHex("fffe") << QStringList();
    QTest::newRow("nothing") << QByteArray() << QStringList();
}

void TestCommonUtils::stringListParsing()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, items);
    QCOMPARE(TCommonUtils::parseStringListUtf16(bytes), items);
}

void TestCommonUtils::workIpcIdIsAnUnsigned64BitNumber()
{
    QSet<QString> seen;
    for (int i = 0; i < 100; ++i) {
        const QString id = TCommonUtils::generateIpcIdWork();
        bool ok = false;
        id.toULongLong(&ok);
        QVERIFY2(ok, qPrintable(id));
        QCOMPARE(QString::number(id.toULongLong()), id);
        seen.insert(id);
    }
    QCOMPARE(seen.size(), 100);
}


QTEST_GUILESS_MAIN(TestCommonUtils)
#include "tst_common_utils.moc"
