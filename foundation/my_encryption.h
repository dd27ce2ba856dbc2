// The process-wide registry of symmetric keys and the encryption envelope that every encrypted value uses.
#pragma once

#include <QByteArray>
#include <QString>

// Keys live only here and are named by random non-zero handles; handle 0 names no key.
// The envelope: int32 70250 little-endian, a 16-byte random IV, AES-256-CBC ciphertext with PKCS#7 padding.
// One recursive lock covers the registry and every AES run of the process.
class TMyEncryption
{
public:
    // Registers the key bytes under a new handle (only 32-byte keys work for AES).
    static quint32 addOpenSSLKey(const QByteArray& aKey);
    // A new random 32-byte key under a new handle; 0 when the random generator fails.
    static quint32 generateOpenSSLKey();
    // Copies the key of the handle; false, output untouched, when the handle is not registered.
    static bool getOpenSSLKey(quint32 aHandle, QByteArray& aKey);

    // Registers the program's fixed key for stored values (once; later calls keep the first handle).
    static bool initSimpleEncryption();
    static quint32 simpleEncKeyHandle();

    // 16 random bytes; empty when the random generator fails, which every cipher call then refuses.
    static void generateAesIV(QByteArray& aIV);

    // The raw cipher: a 32-byte key and a 16-byte IV. Empty input gives empty output.
    // On failure the output is empty.
    static bool aesEncryptData(const QByteArray& aKey, const QByteArray& aIV, const QByteArray& aIn, QByteArray& aOut);
    static bool aesDecryptData(const QByteArray& aKey, const QByteArray& aIV, const QByteArray& aIn, QByteArray& aOut);

    // Replace the data by its envelope, or the envelope by its plaintext; on failure the data is unchanged.
    static bool encryptData(quint32 aHandle, QByteArray& aData);
    static bool decryptData(quint32 aHandle, QByteArray& aData);

    // The text's UTF-16LE code units in an envelope; the output is empty on failure.
    static bool encryptStrUtf16(quint32 aHandle, const QString& aText, QByteArray& aOut);
    // The text back from such an envelope; the envelope is never changed, the output is empty on failure.
    static bool decryptStrUtf16(quint32 aHandle, const QByteArray& aEnvelope, QString& aText);
};
