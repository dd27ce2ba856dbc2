// Key registry and envelope on OpenSSL's EVP AES-256-CBC.
#include "my_encryption.h"

#include "common_utils.h"

#include <climits>
#include <cstring>
#include <memory>

#include <QMap>
#include <QMutexLocker>
#include <QRandomGenerator64>
#include <QRecursiveMutex>
#include <QtEndian>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "global_const.h"
#include "hash_utils.h"

namespace {

constexpr qint32 EnvelopeMark = 70250;
constexpr int MarkSize = 4;
constexpr int IvSize = 16;
constexpr int HeaderSize = MarkSize + IvSize;
constexpr int KeySize = 32;
constexpr int BlockSize = 16;

// Built on first use rather than as namespace-scope statics: the simple key comes from a constant of another
// translation unit, whose construction is only certain once this code is first called, and threads that are
// still running while the process exits must never find the registry destroyed.
struct KeyRegistry
{
    QRecursiveMutex fMutex;
    QMap<quint32, QByteArray> fOpenSSLKeys;
    bool fSimpleEncInited = false;
    quint32 fSimpleEncKeyHandle = 0;

    KeyRegistry()
    {
        fSimpleEncKeyHandle = add(THashUtils::Base64ToData(GlobalConst::SimpleCryptKey));
        fSimpleEncInited = true;
    }

    quint32 add(const QByteArray& aKey)
    {
        QMutexLocker lock(&fMutex);
        quint32 handle = 0;
        do
            handle = static_cast<quint32>(QRandomGenerator64::global()->generate());
        while (handle == 0 || fOpenSSLKeys.contains(handle));
        fOpenSSLKeys.insert(handle, aKey);
        return handle;
    }
};

KeyRegistry& registry()
{
    static KeyRegistry* const instance = new KeyRegistry(); // never freed: the registry lives as long as the process
    return *instance;
}

struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX* aCtx) const { EVP_CIPHER_CTX_free(aCtx); }
};

// Runs AES-256-CBC over aLength bytes at aIn and puts the result into aOut from aOffset on, so that the
// envelope is written in place without a second copy of the data. aOut's contents are undefined on failure.
bool runCipher(bool aEncrypt, const QByteArray& aKey, const QByteArray& aIV, const char* aIn, int aLength,
               QByteArray& aOut, int aOffset)
{
    if (aKey.size() != KeySize || aIV.size() != IvSize || aLength < 0 || aLength > INT_MAX - aOffset - BlockSize)
        return false;
    if (aLength == 0) {
        aOut.resize(aOffset);
        return true;
    }
    QMutexLocker lock(&registry().fMutex);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx
        || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(aKey.constData()),
                             reinterpret_cast<const unsigned char*>(aIV.constData()), aEncrypt ? 1 : 0)
               != 1) {
        ERR_clear_error();
        return false;
    }
    aOut.resize(aOffset + aLength + BlockSize);
    unsigned char* out = reinterpret_cast<unsigned char*>(aOut.data()) + aOffset;
    int produced = 0;
    int finished = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &produced, reinterpret_cast<const unsigned char*>(aIn), aLength) != 1
        || EVP_CipherFinal_ex(ctx.get(), out + produced, &finished) != 1) {
        // A bad padding block is an expected outcome; its queue entry must not reach a later TLS call.
        ERR_clear_error();
        return false;
    }
    aOut.resize(aOffset + produced + finished);
    return true;
}

bool rawCipher(bool aEncrypt, const QByteArray& aKey, const QByteArray& aIV, const QByteArray& aIn, QByteArray& aOut)
{
    QByteArray result;
    if (!runCipher(aEncrypt, aKey, aIV, aIn.constData(), aIn.size(), result, 0)) {
        aOut.clear();
        return false;
    }
    aOut = result;
    return true;
}

// The plaintext of an envelope, with the registry lock held from the key lookup to the end of the run.
bool openEnvelope(quint32 aHandle, const QByteArray& aEnvelope, QByteArray& aPlain)
{
    QMutexLocker lock(&registry().fMutex);
    QByteArray key;
    if (aHandle == 0 || !TMyEncryption::getOpenSSLKey(aHandle, key))
        return false;
    // The mark is not examined; an envelope needs the mark, the IV and at least one ciphertext byte.
    if (aEnvelope.size() <= HeaderSize)
        return false;
    const QByteArray iv = aEnvelope.mid(MarkSize, IvSize);
    return runCipher(false, key, iv, aEnvelope.constData() + HeaderSize, aEnvelope.size() - HeaderSize, aPlain, 0);
}

} // namespace

quint32 TMyEncryption::addOpenSSLKey(const QByteArray& aKey)
{
    return registry().add(aKey);
}

quint32 TMyEncryption::generateOpenSSLKey()
{
    KeyRegistry& keys = registry();
    QMutexLocker lock(&keys.fMutex);
    QByteArray key(KeySize, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), KeySize) != 1) {
        ERR_clear_error();
        return 0;
    }
    return keys.add(key);
}

bool TMyEncryption::getOpenSSLKey(quint32 aHandle, QByteArray& aKey)
{
    KeyRegistry& keys = registry();
    QMutexLocker lock(&keys.fMutex);
    const auto found = keys.fOpenSSLKeys.constFind(aHandle);
    if (found == keys.fOpenSSLKeys.constEnd())
        return false;
    aKey = found.value();
    return true;
}

bool TMyEncryption::initSimpleEncryption()
{
    return registry().fSimpleEncInited;
}

quint32 TMyEncryption::simpleEncKeyHandle()
{
    return registry().fSimpleEncKeyHandle;
}

void TMyEncryption::generateAesIV(QByteArray& aIV)
{
    aIV.resize(IvSize);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(aIV.data()), IvSize) != 1) {
        ERR_clear_error();
        aIV.clear();
    }
}

bool TMyEncryption::aesEncryptData(const QByteArray& aKey, const QByteArray& aIV, const QByteArray& aIn,
                                   QByteArray& aOut)
{
    return rawCipher(true, aKey, aIV, aIn, aOut);
}

bool TMyEncryption::aesDecryptData(const QByteArray& aKey, const QByteArray& aIV, const QByteArray& aIn,
                                   QByteArray& aOut)
{
    return rawCipher(false, aKey, aIV, aIn, aOut);
}

bool TMyEncryption::encryptData(quint32 aHandle, QByteArray& aData)
{
    QByteArray key;
    if (aHandle == 0 || !getOpenSSLKey(aHandle, key))
        return false;
    QByteArray iv;
    generateAesIV(iv);
    QByteArray envelope;
    if (!runCipher(true, key, iv, aData.constData(), aData.size(), envelope, HeaderSize))
        return false;
    qToLittleEndian<qint32>(EnvelopeMark, envelope.data());
    memcpy(envelope.data() + MarkSize, iv.constData(), IvSize);
    aData.swap(envelope);
    return true;
}

bool TMyEncryption::decryptData(quint32 aHandle, QByteArray& aData)
{
    QByteArray plain;
    if (!openEnvelope(aHandle, aData, plain))
        return false;
    aData.swap(plain);
    return true;
}

bool TMyEncryption::encryptStrUtf16(quint32 aHandle, const QString& aText, QByteArray& aOut)
{
    aOut.clear();
    QByteArray data = TCommonUtils::stringToUtf16ByteArray(aText);
    if (!encryptData(aHandle, data))
        return false;
    aOut.swap(data);
    return true;
}

bool TMyEncryption::decryptStrUtf16(quint32 aHandle, const QByteArray& aEnvelope, QString& aText)
{
    aText.clear();
    QByteArray plain;
    if (!openEnvelope(aHandle, aEnvelope, plain))
        return false;
    aText = TCommonUtils::utf16ByteArrayToString(plain);
    return true;
}
