// Certificate creation and checking on OpenSSL's EVP and X509 calls.
#include "my_openssl_rsa.h"

#include <ctime>
#include <memory>

#include <QRandomGenerator>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace {

constexpr int KeyBits = 2048;
constexpr long LifetimeSeconds = 315360000L; // 3650 days

template <typename T, void (*Free)(T*)>
struct OsslFree
{
    void operator()(T* aObject) const { Free(aObject); }
};
void freeBio(BIO* aBio) { BIO_free(aBio); }

using BioPtr = std::unique_ptr<BIO, OsslFree<BIO, freeBio>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OsslFree<X509, X509_free>>;

// Our keys are stored unencrypted; an encrypted one must fail instead of asking a terminal for a pass phrase.
int refusePassphrase(char*, int, int, void*)
{
    return -1;
}

// Leaves no entries in this thread's error queue, where a later TLS call on the thread would find them.
struct ErrorQueueGuard
{
    ~ErrorQueueGuard() { ERR_clear_error(); }
};

BioPtr readOnlyBio(const QByteArray& aPem)
{
    return BioPtr(BIO_new_mem_buf(aPem.constData(), aPem.size()));
}

bool bioContents(BIO* aBio, QByteArray& aOut)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(aBio, &data);
    if (length <= 0 || !data)
        return false;
    aOut = QByteArray(data, static_cast<int>(length));
    return true;
}

bool addNameEntry(X509_NAME* aName, const char* aField, const QString& aText)
{
    const QByteArray bytes = aText.toUtf8();
    return X509_NAME_add_entry_by_txt(aName, aField, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(bytes.constData()),
                                      bytes.size(), -1, 0)
           == 1;
}

} // namespace

bool TMyOpenSSLRSA::generateCertificate(QByteArray& aCertificate, QByteArray& aPrivateKey,
                                        const QString& aCommonName, const QString& aOrganization)
{
    ErrorQueueGuard errors;
    PkeyPtr key(EVP_RSA_gen(KeyBits)); // public exponent 65537 by default
    X509Ptr certificate(X509_new());
    if (!key || !certificate)
        return false;

    X509* cert = certificate.get();
    time_t now = time(nullptr); // one instant for both ends, so the lifetime is exact
    X509_NAME* name = X509_get_subject_name(cert);
    const bool built = X509_set_version(cert, 2) == 1
                       && ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), QRandomGenerator::global()->generate()) == 1
                       && X509_time_adj_ex(X509_getm_notBefore(cert), 0, 0, &now)
                       && X509_time_adj_ex(X509_getm_notAfter(cert), 0, LifetimeSeconds, &now)
                       && X509_set_pubkey(cert, key.get()) == 1
                       && addNameEntry(name, "C", QStringLiteral("US"))
                       && addNameEntry(name, "O", aOrganization)
                       && addNameEntry(name, "CN", aCommonName)
                       && X509_set_issuer_name(cert, name) == 1
                       && X509_sign(cert, key.get(), EVP_sha256()) > 0;
    if (!built)
        return false;

    BioPtr certBio(BIO_new(BIO_s_mem()));
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    QByteArray certPem;
    QByteArray keyPem;
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert) != 1
        || PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1
        || !bioContents(certBio.get(), certPem) || !bioContents(keyBio.get(), keyPem))
        return false;

    aCertificate = certPem;
    aPrivateKey = keyPem;
    return true;
}

bool TMyOpenSSLRSA::checkCertificateAndPrivateKey(const QByteArray& aCertificate, const QByteArray& aPrivateKey)
{
    if (aCertificate.isEmpty() || aPrivateKey.isEmpty())
        return false;
    ErrorQueueGuard errors;
    BioPtr certBio = readOnlyBio(aCertificate);
    BioPtr keyBio = readOnlyBio(aPrivateKey);
    if (!certBio || !keyBio)
        return false;
    X509Ptr certificate(PEM_read_bio_X509(certBio.get(), nullptr, refusePassphrase, nullptr));
    PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, refusePassphrase, nullptr));
    if (!certificate || !key || X509_check_private_key(certificate.get(), key.get()) != 1)
        return false;
    // The match above compares only the public half; a key damaged in its private part would pass it and then
    // fail every TLS handshake, so the pair is only good when the key is consistent in itself.
    std::unique_ptr<EVP_PKEY_CTX, OsslFree<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    return ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
}
