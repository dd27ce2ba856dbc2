// One direct viewer connection on a thread of its own.
#pragma once

#include "socket_owner_thread.h"

class TConnectionRoad;
class TTcpServer;

// Owner: the TTcpServer that accepted the descriptor (it tracks the thread while it runs).
// Stop request: requestStop(), which ends the connection's socket so that every read of the road fails.
// Awaited by: the owner's stopConnections() at shut-down; otherwise it deletes itself once finished.
class TTcpServerThread : public TSocketOwnerThread
{
    Q_OBJECT
public:
    // The connection already holds its place on aRoad, given back when the thread ends.
    TTcpServerThread(qintptr aSocketDescriptor, TTcpServer* aServer, TConnectionRoad& aRoad);
    ~TTcpServerThread() override;

protected:
    // Adopts the descriptor and runs the road on it, from its first byte to its end.
    void run() override;

private:
    const qintptr fSocketDescriptor;
    TTcpServer* const fServer;
    TConnectionRoad& fRoad;
};
