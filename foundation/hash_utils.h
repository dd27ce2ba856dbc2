// Base64 conversion and hexadecimal digests of text, shared by records, options and the control connection.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

class THashUtils
{
public:
    // Standard Base64 with padding and no line breaks; empty text for empty data.
    static QString DataToBase64(const QByteArray& aData);
    // Lenient decode: characters outside the alphabet are skipped, padding is optional; never fails.
    static QByteArray Base64ToData(const QString& aText);
    // Lower-case hexadecimal digest of the text's UTF-16LE code units (no byte-order mark).
    static QString hashAsUtf16(const QString& aText, QCryptographicHash::Algorithm aAlgorithm);
    // hashAsUtf16 with SHA-512: 128 hexadecimal digits.
    static QString sha512(const QString& aText);
};
