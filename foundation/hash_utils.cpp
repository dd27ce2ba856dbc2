// Base64 conversion and hexadecimal digests of text.
#include "hash_utils.h"

namespace {

// The digest input is fixed as little-endian UTF-16 whatever the machine's byte order, so hashes match
// between machines.
QByteArray utf16LeBytes(const QString& aText)
{
    QByteArray bytes;
    bytes.reserve(aText.size() * 2);
    for (const QChar ch : aText) {
        const ushort unit = ch.unicode();
        bytes.append(char(unit & 0xFF));
        bytes.append(char(unit >> 8));
    }
    return bytes;
}

} // namespace

QString THashUtils::DataToBase64(const QByteArray& aData)
{
    if (aData.isEmpty())
        return QString();
    return QString::fromLatin1(aData.toBase64());
}

QByteArray THashUtils::Base64ToData(const QString& aText)
{
    if (aText.isEmpty())
        return QByteArray();
    return QByteArray::fromBase64(aText.toUtf8());
}

QString THashUtils::hashAsUtf16(const QString& aText, QCryptographicHash::Algorithm aAlgorithm)
{
    return QString::fromLatin1(QCryptographicHash::hash(utf16LeBytes(aText), aAlgorithm).toHex());
}

QString THashUtils::sha512(const QString& aText)
{
    return hashAsUtf16(aText, QCryptographicHash::Sha512);
}
