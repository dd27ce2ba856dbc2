// scrypt through OpenSSL's key-derivation interface.
#include "scrypt.h"

#include <malloc.h>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace {

constexpr int PasswordN = 16384;
constexpr int PasswordR = 8;
constexpr int PasswordP = 1;
constexpr int PasswordHashLength = 64;

struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX* aCtx) const { EVP_PKEY_CTX_free(aCtx); }
};

} // namespace

const QString TSCrypt::Default_Salt = QStringLiteral("QOV-HOST-SALT");

bool TSCrypt::scrypt(const QString& aPassword, QByteArray& aOut)
{
    return scryptLowLevel(aPassword.toUtf8(), Default_Salt.toUtf8(), PasswordN, PasswordR, PasswordP,
                          PasswordHashLength, aOut);
}

bool TSCrypt::scryptLowLevel(const QByteArray& aPassword, const QByteArray& aSalt, int aN, int aR, int aP,
                             int aKeyLen, QByteArray& aOut)
{
    aOut.clear();
    // OpenSSL checks N itself, but negative values would wrap to huge unsigned ones first.
    if (aN < 2 || aR < 1 || aP < 1 || aKeyLen < 1)
        return false;

    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_SCRYPT, nullptr));
    bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1
              && EVP_PKEY_CTX_set1_pbe_pass(ctx.get(), aPassword.constData(), aPassword.size()) == 1
              && EVP_PKEY_CTX_set1_scrypt_salt(ctx.get(), reinterpret_cast<const unsigned char*>(aSalt.constData()),
                                               aSalt.size()) == 1
              && EVP_PKEY_CTX_set_scrypt_N(ctx.get(), static_cast<uint64_t>(aN)) == 1
              && EVP_PKEY_CTX_set_scrypt_r(ctx.get(), static_cast<uint64_t>(aR)) == 1
              && EVP_PKEY_CTX_set_scrypt_p(ctx.get(), static_cast<uint64_t>(aP)) == 1;
    if (ok) {
        QByteArray derived(aKeyLen, Qt::Uninitialized);
        size_t length = static_cast<size_t>(aKeyLen);
        ok = EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(derived.data()), &length) == 1
             && length == static_cast<size_t>(aKeyLen);
        if (ok)
            aOut = derived;
    }
    // A refused parameter leaves entries in this thread's error queue, where a later TLS call would find them.
    if (!ok)
        ERR_clear_error();
    return ok;
}

bool TSCrypt::hashesEqual(const QString& aFirst, const QString& aSecond)
{
    if (aFirst.size() != aSecond.size())
        return false;
    return CRYPTO_memcmp(aFirst.constData(), aSecond.constData(), static_cast<size_t>(aFirst.size()) * sizeof(QChar))
           == 0;
}

void TSCrypt::limitRetainedMemory()
{
    mallopt(M_MMAP_THRESHOLD, HashMemoryThreshold);
    mallopt(M_ARENA_MAX, MemoryPools);
}

void TSCrypt::releaseFreeMemory()
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator holds every block there; the C library's pools were never set up, and the first
    // trims, made by several ending threads at once, would each set them up and race.
#else
    malloc_trim(0);
#endif
}
