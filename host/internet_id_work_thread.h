// The Internet-ID work connection that carries one announced viewer.
#pragma once

#include <QString>
#include <QStringList>

#include "internet_id_wire.h"
#include "socket_owner_thread.h"

class TInternetIdManager;
class TMySocketBase;

// Owner: itself. The manager starts it, at the control connection's word, with the main thread's affinity and
// ties its end to its deletion there. Once its exchange has succeeded, the thread runs the viewer road on its
// socket (the manager's road), from the connection preamble on. Stop request: requestStop(), from the manager at
// shut-down or at its own end, which ends its socket so that every step and the viewer road fail at once. Awaited
// by: the manager's stopWorkConnections(), through the manager's list of work threads, which the manager puts it
// on before it starts and which the thread leaves at its end.
class TInternetIdWorkThread : public TSocketOwnerThread
{
    Q_OBJECT
public:
    static constexpr int ConnectWaitMs = 7000;
    static constexpr int FallbackPort = InternetIdWire::FallbackPort;
    // The server's version record must be at least this new.
    static constexpr int MinServerVersion = 70000;

    TInternetIdWorkThread(TInternetIdManager& aManager, bool aDefaultServer, QString aAddress, int aPort,
                          QString aPinHash, QObject* aParent = nullptr);

    // Every non-loopback address of every interface: IPv4 first, then IPv6 without a scope.
    static QStringList getLocalIpAddressList();

protected:
    void run() override;

private:
    InternetIdWire::Socket openSocket(int aPort);
    // Steps from the hello to the check-IP value; true when the socket may go on to the viewer road.
    bool exchange(TMySocketBase& aSocket);

    TInternetIdManager& fManager;
    const bool fDefaultServer;
    const QString fAddress;
    const int fPort;
    const QString fPinHash;
};
