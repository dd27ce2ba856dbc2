// The scrypt password hash: RFC 7914's vectors, the fixed salt, refused parameters, constant-time comparison.
#include <QtTest>

#include "scrypt.h"

// Covers the low-level call with explicit N, r, p, the fixed-salt password hash, rejected
// parameters, and hash text comparison.
class TestSCrypt : public QObject
{
    Q_OBJECT
private slots:
    void knownAnswers_data();
    void knownAnswers();
    void passwordHashIsFixedForever_data();
    void passwordHashIsFixedForever();
    void refusesBadParameters_data();
    void refusesBadParameters();
    void hashesEqual_data();
    void hashesEqual();
};

// Each row gives N, r, p and a 64-byte expected key; N is a power of two in every row.
void TestSCrypt::knownAnswers_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("r");
    QTest::addColumn<int>("p");
    QTest::addColumn<QByteArray>("expected");
    // RFC 7914, section 12.
    QTest::newRow("empty password and salt")
        << QByteArray("") << QByteArray("") << 16 << 1 << 1
        << QByteArray::fromHex("77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
                               "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906");
    QTest::newRow("password/NaCl")
        << QByteArray("password") << QByteArray("NaCl") << 1024 << 8 << 16
        << QByteArray::fromHex("fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
                               "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640");
    QTest::newRow("pleaseletmein/SodiumChloride N=16384")
        << QByteArray("pleaseletmein") << QByteArray("SodiumChloride") << 16384 << 8 << 1
        << QByteArray::fromHex("7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
                               "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887");
    // The RFC's fourth vector (N = 2^20) needs 1 GiB and seconds; it adds nothing the third does not cover.
}

void TestSCrypt::knownAnswers()
{
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, salt);
    QFETCH(int, n);
    QFETCH(int, r);
    QFETCH(int, p);
    QFETCH(QByteArray, expected);
    QByteArray out;
    // scryptLowLevel returns whether it succeeded and writes the derived key of the requested
    // length into out.
    QVERIFY(TSCrypt::scryptLowLevel(password, salt, n, r, p, 64, out));
    QCOMPARE(out.toHex(), expected.toHex());

    // A shorter output is the prefix of the longer one (scrypt ends in PBKDF2).
    QVERIFY(TSCrypt::scryptLowLevel(password, salt, n, r, p, 20, out));
    // The same out is reused, so the 20-byte result must replace the earlier 64 bytes, not append
    // to them.
    QCOMPARE(out.toHex(), expected.left(20).toHex());
}

void TestSCrypt::passwordHashIsFixedForever_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("expected");
    // Stored hashes depend on these values: a change of salt or parameters would lock every user out.
    QTest::newRow("ASCII") << QStringLiteral("secret")
                           << QByteArray("bd251ede683dfd176dbf6079e8092daad7e7aa5a0c804e7268dd82f90168b22f"
                                         "4a160a121a7b71a3a523917c88b5068d9efaaece26632e46b4ff4bc575fe0b5a");
    QTest::newRow("one letter differs") << QStringLiteral("secreT")
                                        << QByteArray("8bd2182a07771c51bcb109ff0d22a2b8e5d5dd8be64bed8ccf6ab0ab50e4269c"
                                                      "2db3ade3ac10120366c80bd74789fcf0124d30a6a46225d9ce8f997b9f99fb70");
    // A non-ASCII password pins the text encoding, so hashes stored earlier still match.
    QTest::newRow("hashed as UTF-8") << QString::fromUtf8("p\xc3\xa4ssw\xc3\xb6rd \xe4\xb8\x96")
                                     << QByteArray("f461367e5e599a11587b27b5a25c860a33863ba444ca6a729c93290f395a8134"
                                                   "212c2375d0e20dce3f57f3ee05c574583b40df947aba1f42c1ca099d564bfe7e");
}

// scrypt takes text, uses the fixed salt and fixed parameters, and yields 64 bytes. Two calls with
// the same password must agree, so no random salt is involved; the expected values are compared as
// lowercase hex text.
void TestSCrypt::passwordHashIsFixedForever()
{
    QFETCH(QString, password);
    QFETCH(QByteArray, expected);
    QCOMPARE(TSCrypt::Default_Salt, QStringLiteral("QOV-HOST-SALT"));
    QByteArray first;
    QByteArray second;
    QVERIFY(TSCrypt::scrypt(password, first));
    QVERIFY(TSCrypt::scrypt(password, second));
    QCOMPARE(first.size(), 64);
    QCOMPARE(first.toHex(), expected);
    QCOMPARE(second, first);
}

// N must be a power of two greater than 1, so 0, 1, 1000 and -16 are rejected; r, p and the key
// length must be positive.
void TestSCrypt::refusesBadParameters_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("r");
    QTest::addColumn<int>("p");
    QTest::addColumn<int>("keyLength");
    QTest::newRow("N 0") << 0 << 8 << 1 << 64;
    QTest::newRow("N 1") << 1 << 8 << 1 << 64;
    QTest::newRow("N not a power of two") << 1000 << 8 << 1 << 64;
    QTest::newRow("N negative") << -16 << 8 << 1 << 64;
    QTest::newRow("r 0") << 16 << 0 << 1 << 64;
    QTest::newRow("p 0") << 16 << 1 << 0 << 64;
    QTest::newRow("p negative") << 16 << 1 << -1 << 64;
    QTest::newRow("key length 0") << 16 << 1 << 1 << 0;
    QTest::newRow("key length negative") << 16 << 1 << 1 << -64;
}

void TestSCrypt::refusesBadParameters()
{
    QFETCH(int, n);
    QFETCH(int, r);
    QFETCH(int, p);
    QFETCH(int, keyLength);
    // out starts non-empty so the check below proves a refused call clears the output rather than
    // leaving stale bytes.
    QByteArray out("left over");
    QVERIFY(!TSCrypt::scryptLowLevel("password", "salt", n, r, p, keyLength, out));
    QVERIFY(out.isEmpty());
}

void TestSCrypt::hashesEqual_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("equal");
    // 64 copies of one byte give 128 hex characters, so index 127 is the last character and index
    // 0 the first.
    const QString hash = QString::fromLatin1(QByteArray(64, '\x5a').toHex());
    QString lastDiffers = hash;
    lastDiffers[127] = QLatin1Char('b');
    QString firstDiffers = hash;
    firstDiffers[0] = QLatin1Char('b');
    // Building a second QString from the raw characters gives a separate copy, so "same" is
    // decided by content, not by shared data.
    QTest::newRow("same") << hash << QString(hash.constData(), hash.size()) << true;
    QTest::newRow("last digit differs") << hash << lastDiffers << false;
    QTest::newRow("first digit differs") << hash << firstDiffers << false;
    // A 127-character prefix differs only in length; this row and the empty ones show that a
    // length difference counts as unequal.
    QTest::newRow("prefix") << hash << hash.left(127) << false;
    // Upper-case hex is unequal: the comparison matches characters exactly and does not normalise
    // case.
    QTest::newRow("upper case") << hash << hash.toUpper() << false;
    QTest::newRow("against empty") << hash << QString() << false;
    QTest::newRow("both empty") << QString() << QString() << true;
}

void TestSCrypt::hashesEqual()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, equal);
    // Both argument orders are checked, so the result must not depend on which hash comes first.
    QCOMPARE(TSCrypt::hashesEqual(first, second), equal);
    QCOMPARE(TSCrypt::hashesEqual(second, first), equal);
}

QTEST_GUILESS_MAIN(TestSCrypt)
#include "tst_scrypt.moc"
