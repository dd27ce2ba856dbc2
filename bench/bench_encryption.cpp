// Cost of the encryption envelope beside the bare OpenSSL cipher on the same buffer, and of one password hash.
#include <benchmark/benchmark.h>

#include <memory>

#include <QByteArray>

#include <openssl/evp.h>

#include "my_encryption.h"
#include "scrypt.h"

namespace {

// Fills the buffer with a fixed pattern, so every run and both cipher paths see the same bytes;
// i*151+3 is cut to a char, e.g. i=2 gives 305, stored as 49.
QByteArray benchBytes(int aSize)
{
    QByteArray bytes(aSize, Qt::Uninitialized);
    for (int i = 0; i < aSize; ++i)
        bytes[i] = static_cast<char>(i * 151 + 3);
    return bytes;
}

const QByteArray& benchKey()
{
    // The 32 bytes are an AES-256 key; rawCbc uses these same bytes, so the envelope and the bare
    // cipher work under one key.
    static const QByteArray key = benchBytes(32);
    return key;
}

quint32 benchHandle()
{
    // The function-local static registers the key on the first call only; every later envelope
    // call reuses this handle.
    static const quint32 handle = TMyEncryption::addOpenSSLKey(benchKey());
    return handle;
}

// One AES-256-CBC run with PKCS#7 padding, as a caller would write it straight on EVP.
bool rawCbc(bool aEncrypt, const QByteArray& aIV, const QByteArray& aIn, QByteArray& aOut)
{
    // A fresh context per call, freed on return, so each raw run also pays for context setup.
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // The output goes straight into aOut's storage, so the caller must size it for the input plus
    // one padding block.
    auto* out = reinterpret_cast<unsigned char*>(aOut.data());
    int n1 = 0;
    int n2 = 0;
    return EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                             reinterpret_cast<const unsigned char*>(benchKey().constData()),
                             reinterpret_cast<const unsigned char*>(aIV.constData()), aEncrypt ? 1 : 0)
               == 1
           && EVP_CipherUpdate(ctx.get(), out, &n1, reinterpret_cast<const unsigned char*>(aIn.constData()), aIn.size())
                  == 1
           && EVP_CipherFinal_ex(ctx.get(), out + n1, &n2) == 1;
}

// The envelope around one buffer, or the plaintext out of one, as every caller uses it.
void envelope(benchmark::State& aState, bool aEncrypt)
{
    QByteArray input = benchBytes(static_cast<int>(aState.range(0)));
    // For decryption the input is encrypted in place once, before timing, so the loop decrypts
    // real ciphertext.
    if (!aEncrypt)
        TMyEncryption::encryptData(benchHandle(), input);
    for (auto _ : aState) {
        // Each turn works on a copy, since the call rewrites the buffer in place; the copy is part
        // of the timed cost.
        QByteArray data = input;
        if (!(aEncrypt ? TMyEncryption::encryptData(benchHandle(), data) : TMyEncryption::decryptData(benchHandle(), data)))
            aState.SkipWithError("cipher failed");
        benchmark::DoNotOptimize(data.constData());
    }
    aState.SetBytesProcessed(aState.iterations() * aState.range(0));
}

// The bare cipher over the same number of bytes into a buffer made once.
void raw(benchmark::State& aState, bool aEncrypt)
{
    const QByteArray iv = benchBytes(16);
    QByteArray input = benchBytes(static_cast<int>(aState.range(0)));
    QByteArray out(input.size() + 32, '\0');
    if (!aEncrypt) {
        rawCbc(true, iv, input, out);
        // PKCS#7 always adds 1 to 16 bytes: 1048576 plaintext bytes become 1048592 ciphertext
        // bytes.
        input = out.left(input.size() / 16 * 16 + 16);
    }
    for (auto _ : aState) {
        // The output buffer is reused across turns, so no allocation is timed here.
        if (!rawCbc(aEncrypt, iv, input, out))
            aState.SkipWithError("cipher failed");
        benchmark::DoNotOptimize(out.constData());
    }
    aState.SetBytesProcessed(aState.iterations() * aState.range(0));
}

void passwordHash(benchmark::State& aState)
{
    const QString password = QStringLiteral("correct horse battery staple");
    for (auto _ : aState) {
        QByteArray hash;
        if (!TSCrypt::scrypt(password, hash))
            aState.SkipWithError("hash failed");
        benchmark::DoNotOptimize(hash.constData());
    }
}

constexpr int64_t OneMiB = 1 << 20;
constexpr int64_t EightMiB = 8 << 20;

} // namespace

// Each run is named like envelope/encrypt/1048576; the arguments are 1 MiB and 8 MiB.
BENCHMARK_CAPTURE(envelope, encrypt, true)->Arg(OneMiB)->Arg(EightMiB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(raw, encrypt, true)->Arg(OneMiB)->Arg(EightMiB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(envelope, decrypt, false)->Arg(OneMiB)->Arg(EightMiB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(raw, decrypt, false)->Arg(OneMiB)->Arg(EightMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(passwordHash)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
