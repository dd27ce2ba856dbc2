// One direct viewer connection on a thread of its own.
#pragma once

#include "socket_owner_thread.h"

class TMySocketBase;
class TRoadAdmission;
class TTcpServer;

// Owner: the TTcpServer that accepted the descriptor (it tracks the thread while it runs).
// Stop request: requestStop(), which ends the connection's socket so that every read of the road fails.
// Awaited by: the owner's stopConnections() at shut-down; otherwise it deletes itself once finished.
class TTcpServerThread : public TSocketOwnerThread
{
    Q_OBJECT
public:
    // aAdmission (may be null) holds the connection's place on the road, given back when the thread ends.
    TTcpServerThread(qintptr aSocketDescriptor, TTcpServer* aServer, TRoadAdmission* aAdmission = nullptr);
    ~TTcpServerThread() override;

signals:
    // The whole connection runs inside the emission, on this thread.
    void process(TMySocketBase& aSocket);

protected:
    void run() override;

private:
    const qintptr fSocketDescriptor;
    TTcpServer* const fServer;
    TRoadAdmission* const fAdmission;
};
