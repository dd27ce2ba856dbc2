// The key registry and the encryption envelope, checked against an independent run of OpenSSL's cipher.
#include <QtTest>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "global_const.h"
#include "my_encryption.h"

namespace {

QByteArray patternBytes(int aSize, int aSeed)
{
    QByteArray bytes(aSize, Qt::Uninitialized);
    for (int i = 0; i < aSize; ++i)
        bytes[i] = static_cast<char>((i * 131 + aSeed * 17 + 7) & 0xff);
    return bytes;
}

// AES-256-CBC straight through EVP, sharing no code with the class under test.
QByteArray independentCbc(bool aEncrypt, const QByteArray& aKey, const QByteArray& aIV, const QByteArray& aIn)
{
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    QByteArray out(aIn.size() + 16, '\0');
    int n1 = 0;
    int n2 = 0;
    const auto* key = reinterpret_cast<const unsigned char*>(aKey.constData());
    const auto* iv = reinterpret_cast<const unsigned char*>(aIV.constData());
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    const bool ok = aEncrypt
                        ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) == 1
                              && EVP_EncryptUpdate(ctx.get(), dst, &n1, reinterpret_cast<const unsigned char*>(aIn.constData()), aIn.size()) == 1
                              && EVP_EncryptFinal_ex(ctx.get(), dst + n1, &n2) == 1
                        : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) == 1
                              && EVP_DecryptUpdate(ctx.get(), dst, &n1, reinterpret_cast<const unsigned char*>(aIn.constData()), aIn.size()) == 1
                              && EVP_DecryptFinal_ex(ctx.get(), dst + n1, &n2) == 1;
    return ok ? out.left(n1 + n2) : QByteArray();
}

const QByteArray MarkBytes = QByteArray::fromHex("6a120100");

} // namespace

class TestEncryption : public QObject
{
    Q_OBJECT
private:
    // Two fixed keys under their handles and a fixed IV, so that envelopes can be built independently.
    QByteArray fKeyA = patternBytes(32, 1);
    QByteArray fKeyB = patternBytes(32, 2);
    QByteArray fFixedIV = QByteArray::fromHex("101112131415161718191a1b1c1d1e1f");
    quint32 fHandleA = 0;
    quint32 fHandleB = 0;
    quint32 fShortKeyHandle = 0;
    quint32 fUnknownHandle = 0;

    QByteArray independentEnvelope(const QByteArray& aMark, const QByteArray& aKey, const QByteArray& aPlain) const
    {
        return aMark + fFixedIV + independentCbc(true, aKey, fFixedIV, aPlain);
    }

private slots:
    void initTestCase();
    void registryHandsOutDistinctHandles();
    void simpleKeyIsRegisteredOnce();
    void rawCipherMatchesPublishedVectors();
    void rawCipherRefusesBadKeyOrIV_data();
    void rawCipherRefusesBadKeyOrIV();
    void envelopeLayoutAndLength_data();
    void envelopeLayoutAndLength();
    void everyEnvelopeHasItsOwnIV();
    void readerOpensIndependentEnvelopeWhateverTheMark_data();
    void readerOpensIndependentEnvelopeWhateverTheMark();
    void readerRefusesBadInput_data();
    void readerRefusesBadInput();
    void writerRefusesUnusableKey_data();
    void writerRefusesUnusableKey();
    void textRoundTrip_data();
    void textRoundTrip();
    void textReaderDropsOddLastByte();
    void concurrentUseKeepsKeysApart();
};

void TestEncryption::initTestCase()
{
    fHandleA = TMyEncryption::addOpenSSLKey(fKeyA);
    fHandleB = TMyEncryption::addOpenSSLKey(fKeyB);
    fShortKeyHandle = TMyEncryption::addOpenSSLKey(patternBytes(16, 3));
    QVERIFY(fHandleA != 0 && fHandleB != 0 && fShortKeyHandle != 0);
    QByteArray unused;
    for (fUnknownHandle = 0xdeadbeefu; TMyEncryption::getOpenSSLKey(fUnknownHandle, unused); ++fUnknownHandle) {
    }
}

void TestEncryption::registryHandsOutDistinctHandles()
{
    QVERIFY(fHandleA != fHandleB);
    const quint32 again = TMyEncryption::addOpenSSLKey(fKeyA);
    QVERIFY(again != 0 && again != fHandleA);

    QByteArray key;
    QVERIFY(TMyEncryption::getOpenSSLKey(fHandleA, key));
    QCOMPARE(key, fKeyA);

    QByteArray untouched("keep");
    QVERIFY(!TMyEncryption::getOpenSSLKey(0, untouched));
    QVERIFY(!TMyEncryption::getOpenSSLKey(fUnknownHandle, untouched));
    QCOMPARE(untouched, QByteArray("keep"));

    const quint32 first = TMyEncryption::generateOpenSSLKey();
    const quint32 second = TMyEncryption::generateOpenSSLKey();
    QVERIFY(first != 0 && second != 0 && first != second);
    QByteArray firstKey;
    QByteArray secondKey;
    QVERIFY(TMyEncryption::getOpenSSLKey(first, firstKey));
    QVERIFY(TMyEncryption::getOpenSSLKey(second, secondKey));
    QCOMPARE(firstKey.size(), 32);
    QCOMPARE(secondKey.size(), 32);
    QVERIFY(firstKey != secondKey);
}

void TestEncryption::simpleKeyIsRegisteredOnce()
{
    const quint32 handle = TMyEncryption::simpleEncKeyHandle();
    QVERIFY(handle != 0);
    QVERIFY(TMyEncryption::initSimpleEncryption());
    QCOMPARE(TMyEncryption::simpleEncKeyHandle(), handle);

    QByteArray key;
    QVERIFY(TMyEncryption::getOpenSSLKey(handle, key));
    QCOMPARE(key, QByteArray::fromBase64(GlobalConst::SimpleCryptKey.toLatin1()));
    QCOMPARE(key.size(), 32);

    QByteArray data("stored value");
    QVERIFY(TMyEncryption::encryptData(handle, data));
    QCOMPARE(data.mid(20), independentCbc(true, key, data.mid(4, 16), "stored value"));
    QVERIFY(TMyEncryption::decryptData(handle, data));
    QCOMPARE(data, QByteArray("stored value"));
}

void TestEncryption::rawCipherMatchesPublishedVectors()
{
    // NIST SP 800-38A, F.2.5 CBC-AES256.Encrypt; PKCS#7 then adds one whole block of padding.
    const QByteArray key = QByteArray::fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const QByteArray iv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    const QByteArray plain = QByteArray::fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                                 "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const QByteArray cipher = QByteArray::fromHex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                                                  "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
    QByteArray out;
    QVERIFY(TMyEncryption::aesEncryptData(key, iv, plain, out));
    QCOMPARE(out.size(), 80);
    QCOMPARE(out.left(64), cipher);
    QCOMPARE(out, independentCbc(true, key, iv, plain));

    QByteArray back;
    QVERIFY(TMyEncryption::aesDecryptData(key, iv, out, back));
    QCOMPARE(back, plain);
}

void TestEncryption::rawCipherRefusesBadKeyOrIV_data()
{
    QTest::addColumn<int>("keySize");
    QTest::addColumn<int>("ivSize");
    QTest::addColumn<int>("inputSize");
    QTest::addColumn<bool>("decrypt");
    QTest::addColumn<bool>("expected");
    QTest::newRow("16-byte key") << 16 << 16 << 32 << false << false;
    QTest::newRow("31-byte key") << 31 << 16 << 32 << false << false;
    QTest::newRow("33-byte key") << 33 << 16 << 32 << true << false;
    QTest::newRow("15-byte IV") << 32 << 15 << 32 << false << false;
    QTest::newRow("17-byte IV") << 32 << 17 << 32 << true << false;
    QTest::newRow("no IV") << 32 << 0 << 32 << false << false;
    QTest::newRow("ciphertext not whole blocks") << 32 << 16 << 33 << true << false;
    QTest::newRow("empty input encrypts to nothing") << 32 << 16 << 0 << false << true;
    QTest::newRow("empty input decrypts to nothing") << 32 << 16 << 0 << true << true;
}

void TestEncryption::rawCipherRefusesBadKeyOrIV()
{
    QFETCH(int, keySize);
    QFETCH(int, ivSize);
    QFETCH(int, inputSize);
    QFETCH(bool, decrypt);
    QFETCH(bool, expected);
    QByteArray out("left over");
    const QByteArray key = patternBytes(keySize, 4);
    const QByteArray iv = patternBytes(ivSize, 5);
    const QByteArray in = patternBytes(inputSize, 6);
    const bool ok = decrypt ? TMyEncryption::aesDecryptData(key, iv, in, out)
                            : TMyEncryption::aesEncryptData(key, iv, in, out);
    QCOMPARE(ok, expected);
    QVERIFY(out.isEmpty());
}

void TestEncryption::envelopeLayoutAndLength_data()
{
    QTest::addColumn<int>("plainSize");
    QTest::addColumn<int>("envelopeSize");
    QTest::newRow("0") << 0 << 20;
    QTest::newRow("1") << 1 << 36;
    QTest::newRow("13") << 13 << 36;
    QTest::newRow("15") << 15 << 36;
    QTest::newRow("16") << 16 << 52;
    QTest::newRow("17") << 17 << 52;
    QTest::newRow("32") << 32 << 68;
    QTest::newRow("1000") << 1000 << 1028;
    QTest::newRow("1024") << 1024 << 1060;
    QTest::newRow("100001") << 100001 << 100036;
}

void TestEncryption::envelopeLayoutAndLength()
{
    QFETCH(int, plainSize);
    QFETCH(int, envelopeSize);
    QCOMPARE(envelopeSize, 20 + (plainSize == 0 ? 0 : 16 * (plainSize / 16 + 1)));

    const QByteArray plain = patternBytes(plainSize, plainSize);
    QByteArray data = plain;
    QVERIFY(TMyEncryption::encryptData(fHandleA, data));
    QCOMPARE(data.size(), envelopeSize);
    QCOMPARE(data.left(4), MarkBytes);
    const QByteArray iv = data.mid(4, 16);
    QCOMPARE(data.mid(20), plainSize == 0 ? QByteArray() : independentCbc(true, fKeyA, iv, plain));

    // An empty plaintext gives a header without ciphertext, which the reader refuses.
    const QByteArray envelope = data;
    QCOMPARE(TMyEncryption::decryptData(fHandleA, data), plainSize > 0);
    QCOMPARE(data, plainSize > 0 ? plain : envelope);
}

void TestEncryption::everyEnvelopeHasItsOwnIV()
{
    QByteArray first("same data");
    QByteArray second("same data");
    QVERIFY(TMyEncryption::encryptData(fHandleA, first));
    QVERIFY(TMyEncryption::encryptData(fHandleA, second));
    QVERIFY(first.mid(4, 16) != second.mid(4, 16));
    QVERIFY(first != second);
    QVERIFY(TMyEncryption::decryptData(fHandleA, first));
    QVERIFY(TMyEncryption::decryptData(fHandleA, second));
    QCOMPARE(first, QByteArray("same data"));
    QCOMPARE(second, QByteArray("same data"));
}

void TestEncryption::readerOpensIndependentEnvelopeWhateverTheMark_data()
{
    QTest::addColumn<QByteArray>("mark");
    QTest::addColumn<int>("plainSize");
    QTest::newRow("build mark") << MarkBytes << 13;
    QTest::newRow("zero mark") << QByteArray(4, '\0') << 16;
    QTest::newRow("big-endian mark") << QByteArray::fromHex("0001126a") << 1;
    QTest::newRow("all ones") << QByteArray(4, '\xff') << 5000;
}

void TestEncryption::readerOpensIndependentEnvelopeWhateverTheMark()
{
    QFETCH(QByteArray, mark);
    QFETCH(int, plainSize);
    const QByteArray plain = patternBytes(plainSize, 9);
    QByteArray data = independentEnvelope(mark, fKeyA, plain);
    QVERIFY(TMyEncryption::decryptData(fHandleA, data));
    QCOMPARE(data, plain);
}

void TestEncryption::readerRefusesBadInput_data()
{
    QTest::addColumn<QByteArray>("envelope");
    QTest::addColumn<bool>("useHandleB");
    QTest::addColumn<int>("handleKind"); // 0 key A or B, 1 handle 0, 2 unregistered, 3 16-byte key

    const QByteArray good = independentEnvelope(MarkBytes, fKeyA, "thirteen byte");
    QCOMPARE(good.size(), 36);
    QTest::newRow("empty") << QByteArray() << false << 0;
    QTest::newRow("mark only") << MarkBytes << false << 0;
    QTest::newRow("19 bytes") << good.left(19) << false << 0;
    QTest::newRow("mark and IV, no ciphertext") << good.left(20) << false << 0;
    QTest::newRow("21 bytes") << good.left(21) << false << 0;
    QTest::newRow("last byte cut") << good.left(35) << false << 0;
    QTest::newRow("one byte too many") << good + 'x' << false << 0;
    QTest::newRow("under another key") << good << true << 0;
    QTest::newRow("garbage") << patternBytes(68, 42) << false << 0;
    QTest::newRow("handle 0") << good << false << 1;
    QTest::newRow("unregistered handle") << good << false << 2;
    QTest::newRow("16-byte key") << good << false << 3;
}

void TestEncryption::readerRefusesBadInput()
{
    QFETCH(QByteArray, envelope);
    QFETCH(bool, useHandleB);
    QFETCH(int, handleKind);
    const quint32 handles[] = {useHandleB ? fHandleB : fHandleA, 0, fUnknownHandle, fShortKeyHandle};
    const quint32 handle = handles[handleKind];

    QByteArray data = envelope;
    QVERIFY(!TMyEncryption::decryptData(handle, data));
    QCOMPARE(data, envelope);

    QString text = QStringLiteral("left over");
    QVERIFY(!TMyEncryption::decryptStrUtf16(handle, data, text));
    QVERIFY(text.isEmpty());
    QCOMPARE(data, envelope);
}

void TestEncryption::writerRefusesUnusableKey_data()
{
    QTest::addColumn<int>("handleKind"); // 1 handle 0, 2 unregistered, 3 16-byte key
    QTest::newRow("handle 0") << 1;
    QTest::newRow("unregistered handle") << 2;
    QTest::newRow("16-byte key") << 3;
}

void TestEncryption::writerRefusesUnusableKey()
{
    QFETCH(int, handleKind);
    const quint32 handle = handleKind == 1 ? 0 : handleKind == 2 ? fUnknownHandle : fShortKeyHandle;
    QByteArray data("plain data");
    QVERIFY(!TMyEncryption::encryptData(handle, data));
    QCOMPARE(data, QByteArray("plain data"));
    QByteArray out("left over");
    QVERIFY(!TMyEncryption::encryptStrUtf16(handle, QStringLiteral("text"), out));
    QVERIFY(out.isEmpty());
}

void TestEncryption::textRoundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("envelopeSize");
    QTest::addColumn<bool>("readable");
    QTest::newRow("13 ASCII characters") << QStringLiteral("qov_authproof") << 52 << true;
    QTest::newRow("one character") << QStringLiteral("x") << 36 << true;
    QTest::newRow("beyond Latin-1 and the BMP")
        << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f" "e \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80") << 52 << true;
    QTest::newRow("empty text has no ciphertext") << QString() << 20 << false;
}

void TestEncryption::textRoundTrip()
{
    QFETCH(QString, text);
    QFETCH(int, envelopeSize);
    QFETCH(bool, readable);
    QByteArray envelope;
    QVERIFY(TMyEncryption::encryptStrUtf16(fHandleA, text, envelope));
    QCOMPARE(envelope.size(), envelopeSize);
    if (!text.isEmpty()) {
        // Little-endian UTF-16 code units, no byte-order mark.
        const QByteArray plain = independentCbc(false, fKeyA, envelope.mid(4, 16), envelope.mid(20));
        QCOMPARE(plain.size(), text.size() * 2);
        QCOMPARE(static_cast<uchar>(plain.at(0)), static_cast<uchar>(text.at(0).unicode() & 0xff));
        QCOMPARE(static_cast<uchar>(plain.at(1)), static_cast<uchar>(text.at(0).unicode() >> 8));
    }
    const QByteArray copy = envelope;
    QString back = QStringLiteral("left over");
    QCOMPARE(TMyEncryption::decryptStrUtf16(fHandleA, envelope, back), readable);
    QCOMPARE(back, readable ? text : QString());
    QCOMPARE(envelope, copy);
}

void TestEncryption::textReaderDropsOddLastByte()
{
    const QByteArray envelope = independentEnvelope(MarkBytes, fKeyB, QByteArray("a\0b", 3));
    QString text;
    QVERIFY(TMyEncryption::decryptStrUtf16(fHandleB, envelope, text));
    QCOMPARE(text, QStringLiteral("a"));
}

void TestEncryption::concurrentUseKeepsKeysApart()
{
    constexpr int Threads = 8;
    constexpr int Rounds = 100;
    std::vector<std::vector<quint32>> handles(Threads);
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([t, &handles, &failures] {
            for (int i = 0; i < Rounds; ++i) {
                const quint32 handle = TMyEncryption::generateOpenSSLKey();
                handles[t].push_back(handle);
                const QByteArray plain = patternBytes(100 + i, t);
                QByteArray data = plain;
                if (handle == 0 || !TMyEncryption::encryptData(handle, data)
                    || !TMyEncryption::decryptData(handle, data) || data != plain)
                    ++failures;
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    QCOMPARE(failures.load(), 0);
    std::set<quint32> distinct;
    for (const auto& list : handles)
        distinct.insert(list.begin(), list.end());
    QCOMPARE(static_cast<int>(distinct.size()), Threads * Rounds);
    QVERIFY(!distinct.count(0));
}

QTEST_GUILESS_MAIN(TestEncryption)
#include "tst_encryption.moc"
