// One direct viewer connection on a thread of its own.
#pragma once

#include "socket_owner_thread.h"

class TConnectionRoad;
class TTcpServer;

// Owner: the TTcpServer that accepted the descriptor (it tracks the thread from the accept). Its gate starts it
// once the connection's preamble is there, or ends the connection unstarted.
// Stop request: requestStop(), which ends the connection's socket so that every read of the road fails, or, while
// the connection waits at the gate, has the gate close it.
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
    void stopRequested() override;

private:
    const qintptr fSocketDescriptor;
    TTcpServer* const fServer;
    TConnectionRoad& fRoad;
};
