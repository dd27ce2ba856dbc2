// A loopback port for Internet-ID tests where every connect hangs.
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

} // namespace qovtest
