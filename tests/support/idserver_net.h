// Loopback ports for Internet-ID tests: one where every connect hangs, one that nobody listens on.
#pragma once

#include <QtGlobal>

namespace qovtest {

// A loopback port whose accept queue is full, so a connect to it neither succeeds nor fails until its time-out.
class StalledPort
{
public:
    StalledPort();
    ~StalledPort();
    quint16 port() const { return fPort; }

private:
    int fListener = -1;
    int fFillers[2] = {-1, -1};
    quint16 fPort = 0;
};

// A TCP port on 127.0.0.1 that nobody listens on at the moment of the call.
quint16 freeLoopbackPort();

} // namespace qovtest
