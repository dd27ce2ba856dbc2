// Integers by named byte order in byte arrays, and the sealed payload.
#include "wire_format.h"

#include "my_encryption.h"
#include "my_zlib_compressor.h"

// A null pointer or a negative size gives an empty range, so only zero-length reads succeed on it.
TWireReader::TWireReader(const char* aData, qint64 aSize, TByteOrder aOrder)
    : fData(aData)
    , fSize(aData ? qMax<qint64>(aSize, 0) : 0)
    , fOrder(aOrder)
{
}

TWireReader::TWireReader(const QByteArray& aBytes, TByteOrder aOrder)
    : TWireReader(aBytes.constData(), aBytes.size(), aOrder)
{
}

bool TWireReader::take(qint64 aCount, const char*& aAt)
{
    // Comparing against the room left, instead of adding to fAt, cannot overflow: with fSize 6 and
    // fAt 4, take(4) fails because 4 > 2, and fFailed then refuses every later call.
    if (fFailed || aCount < 0 || aCount > fSize - fAt) {
        fFailed = true;
        return false;
    }
    aAt = fData + fAt;
    fAt += aCount;
    return true;
}

bool TWireReader::bytes(qint64 aCount, QByteArray& aBytes)
{
    const char* at = nullptr;
    if (!take(aCount, at))
        return false;
    aBytes = QByteArray(at, static_cast<int>(aCount));
    return true;
}

bool TWireReader::skip(qint64 aCount)
{
    const char* at = nullptr;
    return take(aCount, at);
}

TSealedPayload::TResult TSealedPayload::seal(quint32 aKeyHandle, const QByteArray& aPlain, QByteArray& aSealed,
                                             int aLevel)
{
    aSealed.clear();
    // The output is cleared first, and an empty result from compression counts as a failure.
    if (!TMyZLibCompressor::gzipCompress(aPlain, aSealed, aLevel) || aSealed.isEmpty()) {
        aSealed.clear();
        return CompressFailed;
    }
    // Key handle 0 leaves the payload compressed only; open skips decryption for 0 in the same
    // way.
    if (aKeyHandle != 0 && !TMyEncryption::encryptData(aKeyHandle, aSealed)) {
        aSealed.clear();
        return CryptoFailed;
    }
    return Ok;
}

TSealedPayload::TResult TSealedPayload::open(quint32 aKeyHandle, QByteArray aSealed, QByteArray& aPlain,
                                             qint64 aInflateLimit)
{
    aPlain.clear();
    // aSealed is a copy taken by value, so decrypting it in place leaves the caller's bytes
    // untouched.
    if (aKeyHandle != 0 && !TMyEncryption::decryptData(aKeyHandle, aSealed))
        return CryptoFailed;
    if (!TMyZLibCompressor::gzipDecompress(aSealed, aPlain, aInflateLimit))
        return InflateFailed;
    return Ok;
}
