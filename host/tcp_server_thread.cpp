// TTcpServerThread: adopt the accepted descriptor, then run the road on it.
#include "tcp_server_thread.h"

#include "connection_road.h"
#include "scrypt.h"
#include "tcp_server.h"
#include "tcp_socket.h"

#include <QScopeGuard>

namespace {

constexpr int ConnectTimeout = 5000;

} // namespace

TTcpServerThread::TTcpServerThread(qintptr aSocketDescriptor, TTcpServer* aServer, TConnectionRoad& aRoad)
    : TSocketOwnerThread(nullptr)
    , fSocketDescriptor(aSocketDescriptor)
    , fServer(aServer)
    , fRoad(aRoad)
{
}

TTcpServerThread::~TTcpServerThread()
{
    if (fServer)
        fServer->forgetConnection(this);
}

void TTcpServerThread::stopRequested()
{
    TSocketOwnerThread::stopRequested();
    // Not started yet: the connection waits at the gate, which closes it.
    if (fServer)
        fServer->wakeGate();
}

void TTcpServerThread::run()
{
    // Last of all, once the socket's own thread has ended too.
    const auto giveBackMemory = qScopeGuard([] { TSCrypt::releaseFreeMemory(); });
    // Whatever became of the road (a connection that never came up has none), its place is given back.
    const auto leaveRoad = qScopeGuard([this] { fRoad.admission().leave(this); });
    TTCPSocket socket;
    socket.setDescriptor(fSocketDescriptor);
    socket.start();
    const THold hold(*this, socket);
    if (socket.waitConnected(ConnectTimeout))
        fRoad.run(socket);
    socket.myTerminate();
}
