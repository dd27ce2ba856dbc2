// The self-signed host certificate: its content as OpenSSL reads it back, and the pair check on good and bad input.
#include <QtTest>

#include <ctime>
#include <memory>

#include <QSslCertificate>
#include <QSslKey>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "my_openssl_rsa.h"

namespace {

struct Pair
{
    QByteArray certificate;
    QByteArray key;
};

// Each OpenSSL object owned together with its free function.
template <typename T>
using Owned = std::unique_ptr<T, void (*)(T*)>;
using X509Ptr = Owned<X509>;
using PkeyPtr = Owned<EVP_PKEY>;

Owned<BIO> memoryBio(const QByteArray* aContent = nullptr)
{
    return Owned<BIO>(aContent ? BIO_new_mem_buf(aContent->constData(), aContent->size()) : BIO_new(BIO_s_mem()),
                      [](BIO* aBio) { BIO_free(aBio); });
}

X509Ptr parseCertificate(const QByteArray& aPem)
{
    Owned<BIO> bio = memoryBio(&aPem);
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

PkeyPtr parseKey(const QByteArray& aPem)
{
    Owned<BIO> bio = memoryBio(&aPem);
    return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")), EVP_PKEY_free);
}

QByteArray encryptedKeyPem(const QByteArray& aPlainPem)
{
    PkeyPtr key = parseKey(aPlainPem);
    Owned<BIO> bio = memoryBio();
    if (!key || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                              const_cast<char*>("pass phrase"))
                    != 1)
        return QByteArray();
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, static_cast<int>(length));
}

QList<QPair<int, QString>> nameEntries(X509_NAME* aName)
{
    QList<QPair<int, QString>> entries;
    for (int i = 0; i < X509_NAME_entry_count(aName); ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(aName, i);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        entries.append({OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)),
                        QString::fromLatin1(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                            ASN1_STRING_length(value))});
    }
    return entries;
}

} // namespace

class TestCertificate : public QObject
{
    Q_OBJECT
private:
    Pair fFirst;
    Pair fSecond;

private slots:
    void initTestCase();
    void certificateHasTheGivenForm_data();
    void certificateHasTheGivenForm();
    void emptyNameIsRefused();
    void pairCheck_data();
    void pairCheck();
};

void TestCertificate::initTestCase()
{
    QVERIFY(TMyOpenSSLRSA::generateCertificate(fFirst.certificate, fFirst.key, QStringLiteral("QOV"),
                                               QStringLiteral("QOV")));
    QVERIFY(TMyOpenSSLRSA::generateCertificate(fSecond.certificate, fSecond.key, QStringLiteral("host.example"),
                                               QStringLiteral("Example Org")));
    QCOMPARE(ERR_peek_error(), 0ul);
}

void TestCertificate::certificateHasTheGivenForm_data()
{
    QTest::addColumn<bool>("second");
    QTest::addColumn<QString>("commonName");
    QTest::addColumn<QString>("organization");
    QTest::newRow("product names") << false << QStringLiteral("QOV") << QStringLiteral("QOV");
    QTest::newRow("distinct names") << true << QStringLiteral("host.example") << QStringLiteral("Example Org");
}

void TestCertificate::certificateHasTheGivenForm()
{
    QFETCH(bool, second);
    QFETCH(QString, commonName);
    QFETCH(QString, organization);
    const Pair& pair = second ? fSecond : fFirst;
    QVERIFY(pair.certificate.startsWith("-----BEGIN CERTIFICATE-----\n"));
    QVERIFY(pair.key.startsWith("-----BEGIN PRIVATE KEY-----\n")); // unencrypted PKCS#8

    X509Ptr cert = parseCertificate(pair.certificate);
    PkeyPtr key = parseKey(pair.key);
    QVERIFY(cert && key);

    QCOMPARE(X509_get_version(cert.get()), 2L); // X.509 v3
    const QList<QPair<int, QString>> expectedName{
        {NID_countryName, QStringLiteral("US")}, {NID_organizationName, organization}, {NID_commonName, commonName}};
    QCOMPARE(nameEntries(X509_get_subject_name(cert.get())), expectedName);
    QCOMPARE(nameEntries(X509_get_issuer_name(cert.get())), expectedName);
    QCOMPARE(X509_get_ext_count(cert.get()), 0);

    uint64_t serial = 0;
    QCOMPARE(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(cert.get())), 1);
    QVERIFY(serial <= 0xffffffffull);

    int days = 0;
    int seconds = 0;
    QVERIFY(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())));
    QCOMPARE(qint64(days) * 86400 + seconds, qint64(315360000));
    const time_t now = time(nullptr);
    QVERIFY(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), now + 1) <= 0);
    QVERIFY(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), now - 300) >= 0);

    QCOMPARE(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
    QCOMPARE(X509_verify(cert.get(), key.get()), 1);
    QCOMPARE(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    QCOMPARE(EVP_PKEY_get_bits(key.get()), 2048);
    BIGNUM* exponent = nullptr;
    QCOMPARE(EVP_PKEY_get_bn_param(key.get(), "e", &exponent), 1);
    const BN_ULONG e = BN_get_word(exponent);
    BN_free(exponent);
    QCOMPARE(e, static_cast<BN_ULONG>(65537));

    // The TLS server loads the pair through the framework.
    QVERIFY(!QSslCertificate(pair.certificate, QSsl::Pem).isNull());
    QVERIFY(!QSslKey(pair.key, QSsl::Rsa, QSsl::Pem).isNull());
}

void TestCertificate::emptyNameIsRefused()
{
    QByteArray certificate("old certificate");
    QByteArray key("old key");
    QVERIFY(!TMyOpenSSLRSA::generateCertificate(certificate, key, QString(), QStringLiteral("QOV")));
    QCOMPARE(certificate, QByteArray("old certificate"));
    QCOMPARE(key, QByteArray("old key"));
    QCOMPARE(ERR_peek_error(), 0ul);
}

void TestCertificate::pairCheck_data()
{
    QTest::addColumn<QByteArray>("certificate");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("matches");
    QByteArray cutCertificate = fFirst.certificate;
    cutCertificate.remove(cutCertificate.size() / 2, 40);
    QByteArray flippedKey = fFirst.key;
    flippedKey[flippedKey.size() / 2] = flippedKey.at(flippedKey.size() / 2) == 'A' ? 'B' : 'A';

    QTest::newRow("first pair") << fFirst.certificate << fFirst.key << true;
    QTest::newRow("second pair") << fSecond.certificate << fSecond.key << true;
    QTest::newRow("first certificate, second key") << fFirst.certificate << fSecond.key << false;
    QTest::newRow("second certificate, first key") << fSecond.certificate << fFirst.key << false;
    QTest::newRow("empty certificate") << QByteArray() << fFirst.key << false;
    QTest::newRow("empty key") << fFirst.certificate << QByteArray() << false;
    QTest::newRow("text, not PEM") << QByteArray("not a certificate") << QByteArray("not a key") << false;
    QTest::newRow("binary garbage") << QByteArray(3000, '\x80') << QByteArray(3000, '\0') << false;
    QTest::newRow("certificate cut short") << cutCertificate << fFirst.key << false;
    QTest::newRow("key with a changed character") << fFirst.certificate << flippedKey << false;
    QTest::newRow("swapped places") << fFirst.key << fFirst.certificate << false;
    QTest::newRow("key under a pass phrase") << fFirst.certificate << encryptedKeyPem(fFirst.key) << false;
    QTest::newRow("header without body")
        << QByteArray("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n") << fFirst.key << false;
}

void TestCertificate::pairCheck()
{
    QFETCH(QByteArray, certificate);
    QFETCH(QByteArray, key);
    QFETCH(bool, matches);
    QCOMPARE(TMyOpenSSLRSA::checkCertificateAndPrivateKey(certificate, key), matches);
    // A refused pair leaves nothing in the thread's error queue for the next TLS call to trip over.
    QCOMPARE(ERR_peek_error(), 0ul);
}

QTEST_GUILESS_MAIN(TestCertificate)
#include "tst_certificate.moc"
