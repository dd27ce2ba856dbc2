// Stateless helpers shared by every role: UTF-16 bytes, Internet-ID form, passwords, string lists, paths.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class TCommonUtils
{
public:
    // UTF-16 code units, low byte first, no byte-order mark and no terminator.
    static QByteArray stringToUtf16ByteArray(const QString& aText);
    // The reverse; an odd last byte is ignored.
    static QString utf16ByteArrayToString(const QByteArray& aBytes);
    static bool isByteArrayEqual(const QByteArray& aFirst, const QByteArray& aSecond);

    // Bits per pixel to the pixel-format code of a frame record.
    static int intToPixelFormat(int aBitsPerPixel);
    static QString includeTrailingPathDelimiter(const QString& aPath);

    static QString generateCheckDigit(const QString& aDigits);
    static bool isDigitString(const QString& aText);
    static bool isPasswordSecure(const QString& aPassword);
    static QString generateNewPassword(bool aStrong);

    static QString normalizeInternetId(const QString& aId);
    static QString generateInternetId(const QString& aSeparator);
    static QString decorateInternetId(const QString& aId);


    // Identifier of a work process's local endpoint.
    static QString generateIpcIdWork();
    // The local endpoint of a child process started with "-ipc" aKey: the tray and work processes serve it.
    static QString ipcEndpointName(const QString& aKey);

    // Items each followed by CR LF, as UTF-16LE text behind a byte-order mark.
    static QByteArray saveTextAsStringListUtf16(const QList<QString>& aItems);
    static QStringList parseStringListUtf16(const QByteArray& aText);
};
