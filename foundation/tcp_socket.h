// A TCP connection on its own socket thread, switchable to TLS (1.2 or later) as client or server.
#pragma once

#include "my_socket_base.h"

class QDeadlineTimer;
class QSslSocket;

class TTCPSocket : public TMySocketBase
{
    Q_OBJECT
public:
    enum TlsRole { RoleBySide = 0, RoleClient = 1, RoleServer = 2 };

    TTCPSocket();
    ~TTCPSocket() override;

    void setTlsRole(int aRole) { fTlsRole = aRole; }
    int tlsRole() const { return fTlsRole.load(); }

    static QString getMacAddressByIp(QString aIp);

protected:
    void run() override;
    bool internalWriteData(QByteArray& aData) override;
    void internalDoHandshake() override;
    void internalFlush() override;
    void applyDeviceReadBufferSize(qint64 aBytes) override;

public slots:
    void encryptedHandler() override;

private:
    QSslSocket* sslDevice() const;
    // Looks the host up and connects to its addresses in turn, within the connect time-out; false at once
    // when the connection is stopped meanwhile.
    bool connectOut(QSslSocket& aDevice);
    bool connectStopped(const QDeadlineTimer& aDeadline) const;
    bool canUseDevice() const;

    std::atomic<int> fTlsRole { RoleBySide };
};
