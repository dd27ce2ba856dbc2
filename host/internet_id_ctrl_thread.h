// The Internet-ID control connection: registers the machine with its server and follows the server's orders.
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>

#include "internet_id_wire.h"
#include "socket_owner_thread.h"

class TInternetIdManager;
class TMyMessage;
class TMySocketBase;

// Owner: the manager, which creates it with the main thread's affinity.
// Stop request: requestStop(), which cuts its pauses short and ends its socket, so that a connect attempt or a
// read in progress ends at once; the manager asks for it, and so does the thread itself on a server's
// re-register or redirect order. Awaited by: the manager, before it deletes the thread.
class TInternetIdCtrlThread : public TSocketOwnerThread
{
    Q_OBJECT
public:
    static constexpr int DefaultPort = InternetIdWire::DefaultPort;
    // Tried on every second attempt when no server entry is selected.
    static constexpr int FallbackPort = InternetIdWire::FallbackPort;
    static constexpr int ConnectAttempts = 9;
    static constexpr int ConnectTimeoutMs = 10000;
    static constexpr int AttemptPauseMs = 300;
    // The server must send something at least this often.
    static constexpr int SilenceLimitMs = 75000;
    static constexpr int ListenPauseMs = 500;
    static constexpr int NoInternetIdPauseMs = 1000;

    // Server orders.
    enum ServerCode { CodeReRegister = 4, CodeOpenWork = 5, CodeRedirect = 11 };

    TInternetIdCtrlThread(TInternetIdManager& aManager, const QString& aRedirectAddress);

    bool isIdConnected() const { return fConnected.load(); }
    bool isIdConnecting() const { return fConnecting.load(); }
    // The address that a redirect order named; read by the manager once the thread has ended.
    QString redirectTarget() const { return fRedirectTarget; }

    // The port of one connect attempt, counted from 1: the default server is tried on the fallback port on
    // every even attempt, a selected entry always on its own port.
    static int attemptPort(int aAttempt, bool aDefaultServer, int aPort);

protected:
    void run() override;

private:
    void processMsg(TMySocketBase& aSocket, TMyMessage& aMsg);

    TInternetIdManager& fManager;
    std::atomic<bool> fConnected { false };
    std::atomic<bool> fConnecting { true };
    bool fDefaultServer = false;
    const QString fRedirectAddress;
    QString fRedirectTarget;
    QString fServerAddress;
    QString fPinHash;
    int fPort = 0;
};
