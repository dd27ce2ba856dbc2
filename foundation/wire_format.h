// Integers by named byte order, read from and written to byte arrays, and the sealed payload (compressed, then
// encrypted) that several channels carry.
#pragma once

#include <QByteArray>
#include <QtGlobal>

enum class TByteOrder { BigEndian, LittleEndian };

// Appends integers and bytes to an array in the order of the calls.
class TWireWriter
{
public:
    explicit TWireWriter(TByteOrder aOrder) : fOrder(aOrder) {}

    TWireWriter& int16(qint16 aValue) { return put(aValue); }
    TWireWriter& uint16(quint16 aValue) { return put(aValue); }
    TWireWriter& int32(qint32 aValue) { return put(aValue); }
    TWireWriter& uint32(quint32 aValue) { return put(aValue); }
    TWireWriter& int64(qint64 aValue) { return put(aValue); }
    TWireWriter& bytes(const QByteArray& aBytes)
    {
        fBytes.append(aBytes);
        return *this;
    }
    const QByteArray& data() const { return fBytes; }
    QByteArray take() { return std::move(fBytes); }

    // One integer on its own, as the bytes a socket sends.
    template <typename T> static QByteArray encode(T aValue, TByteOrder aOrder);

private:
    template <typename T> TWireWriter& put(T aValue)
    {
        fBytes.append(encode<T>(aValue, fOrder));
        return *this;
    }

    TByteOrder fOrder;
    QByteArray fBytes;
};

// Reads integers and byte runs from the front of a byte range. Every read checks that the range still holds
// what it asks for; the first one that does not fails, and so does every read after it.
class TWireReader
{
public:
    TWireReader(const char* aData, qint64 aSize, TByteOrder aOrder);
    TWireReader(const QByteArray& aBytes, TByteOrder aOrder);

    bool int16(qint16& aValue) { return get(aValue); }
    bool uint16(quint16& aValue) { return get(aValue); }
    bool int32(qint32& aValue) { return get(aValue); }
    bool uint32(quint32& aValue) { return get(aValue); }
    bool int64(qint64& aValue) { return get(aValue); }
    // aCount bytes, refused (nothing allocated) when fewer remain or aCount is negative.
    bool bytes(qint64 aCount, QByteArray& aBytes);
    bool skip(qint64 aCount);

    qint64 position() const { return fAt; }
    qint64 remaining() const { return fFailed ? 0 : fSize - fAt; }
    bool atEnd() const { return remaining() == 0; }
    bool failed() const { return fFailed; }

    template <typename T> static T decode(const char* aBytes, TByteOrder aOrder);

private:
    bool take(qint64 aCount, const char*& aAt);
    template <typename T> bool get(T& aValue)
    {
        const char* at = nullptr;
        if (!take(sizeof(T), at))
            return false;
        aValue = decode<T>(at, fOrder);
        return true;
    }

    const char* fData;
    qint64 fSize;
    qint64 fAt = 0;
    TByteOrder fOrder;
    bool fFailed = false;
};

// A payload compressed with zlib and then, under a key handle other than 0, encrypted in the encryption
// envelope; opened the other way round with a cap on the inflated size.
class TSealedPayload
{
public:
    enum TResult { Ok, CompressFailed, CryptoFailed, InflateFailed };

    // An empty payload cannot be sealed (its stream would be empty): CompressFailed.
    static TResult seal(quint32 aKeyHandle, const QByteArray& aPlain, QByteArray& aSealed, int aLevel = -1);
    // Nothing past aInflateLimit bytes is ever inflated; a failure leaves aPlain empty.
    static TResult open(quint32 aKeyHandle, QByteArray aSealed, QByteArray& aPlain, qint64 aInflateLimit);
};

// ---------------------------------------------------------------------------------------------------------------
#include <QtEndian>

template <typename T> QByteArray TWireWriter::encode(T aValue, TByteOrder aOrder)
{
    QByteArray bytes(sizeof(T), Qt::Uninitialized);
    if (aOrder == TByteOrder::BigEndian)
        qToBigEndian<T>(aValue, bytes.data());
    else
        qToLittleEndian<T>(aValue, bytes.data());
    return bytes;
}

template <typename T> T TWireReader::decode(const char* aBytes, TByteOrder aOrder)
{
    return aOrder == TByteOrder::BigEndian ? qFromBigEndian<T>(aBytes) : qFromLittleEndian<T>(aBytes);
}
