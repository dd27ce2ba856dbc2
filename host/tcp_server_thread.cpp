// TTcpServerThread: adopt the accepted descriptor, then run the connection inside the process signal.
#include "tcp_server_thread.h"

#include "tcp_server.h"
#include "tcp_socket.h"

namespace {

constexpr int ConnectTimeout = 5000;

} // namespace

TTcpServerThread::TTcpServerThread(qintptr aSocketDescriptor, TTcpServer* aServer)
    : TSocketOwnerThread(nullptr)
    , fSocketDescriptor(aSocketDescriptor)
    , fServer(aServer)
{
}

TTcpServerThread::~TTcpServerThread()
{
    if (fServer)
        fServer->forgetConnection(this);
}

void TTcpServerThread::run()
{
    TTCPSocket socket;
    socket.setDescriptor(fSocketDescriptor);
    socket.start();
    const THold hold(*this, socket);
    if (socket.waitConnected(ConnectTimeout))
        emit process(socket);
    socket.myTerminate();
}
