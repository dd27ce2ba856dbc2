// The stalled port and the free-port probe of the Internet-ID tests.
#include "idserver_net.h"


#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qovtest {

namespace {

int loopbackSocket()
{
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

sockaddr_in loopbackAddress(quint16 aPort)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(aPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

StalledPort::StalledPort()
{
    fListener = loopbackSocket();
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof(address);
    if (fListener < 0 || ::bind(fListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || ::listen(fListener, 0) != 0
        || ::getsockname(fListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    fPort = ntohs(address.sin_port);
    // A backlog of 0 holds one connection; the second one waits in the half-open state and fills the rest, so
    // later SYNs are dropped and their connects hang.
    for (int& filler : fFillers) {
        filler = loopbackSocket();
        ::fcntl(filler, F_SETFL, O_NONBLOCK);
        sockaddr_in target = loopbackAddress(fPort);
        ::connect(filler, reinterpret_cast<sockaddr*>(&target), sizeof(target));
    }
}

StalledPort::~StalledPort()
{
    for (int filler : fFillers) {
        if (filler >= 0)
            ::close(filler);
    }
    if (fListener >= 0)
        ::close(fListener);
}

} // namespace qovtest
