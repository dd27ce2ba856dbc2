// Base64 conversion and hexadecimal digests of text.
#include "hash_utils.h"

#include "common_utils.h"

QString THashUtils::DataToBase64(const QByteArray& aData)
{
    // Empty data gives a null string rather than an empty Base64 text.
    if (aData.isEmpty())
        return QString();
    return QString::fromLatin1(aData.toBase64());
}

QByteArray THashUtils::Base64ToData(const QString& aText)
{
    if (aText.isEmpty())
        return QByteArray();
    // The text's UTF-8 bytes are decoded.
    return QByteArray::fromBase64(aText.toUtf8());
}

QString THashUtils::hashAsUtf16(const QString& aText, QCryptographicHash::Algorithm aAlgorithm)
{
    // The digest covers the little-endian UTF-16 bytes, not UTF-8, so "A" is hashed as the two
    // bytes 0x41 0x00.
    return QString::fromLatin1(QCryptographicHash::hash(TCommonUtils::stringToUtf16ByteArray(aText), aAlgorithm).toHex());
}

QString THashUtils::sha512(const QString& aText)
{
    return hashAsUtf16(aText, QCryptographicHash::Sha512);
}
