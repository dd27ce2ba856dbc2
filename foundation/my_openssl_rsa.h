// The host's TLS identity: a self-signed RSA certificate and the test that it matches its key.
#pragma once

#include <QByteArray>
#include <QString>

class TMyOpenSSLRSA
{
public:
    // A new RSA-2048 key and a self-signed certificate (C=US, O=aOrganization, CN=aCommonName,
    // valid for 3650 days from now), both as PEM. On failure both outputs stay as they were.
    static bool generateCertificate(QByteArray& aCertificate, QByteArray& aPrivateKey, const QString& aCommonName,
                                    const QString& aOrganization);

    // True when both PEM texts parse and the certificate's public key belongs to the private key.
    static bool checkCertificateAndPrivateKey(const QByteArray& aCertificate, const QByteArray& aPrivateKey);
};
