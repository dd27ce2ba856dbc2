// A TCP port for a program under test to listen on, taken from the system and released.
#pragma once

#include <QTcpServer>

namespace qovtest {

// A port nobody holds at the moment of the call, on every address. The host listens on every address, and a
// port free only on 127.0.0.1 may still be held elsewhere: a test's own connections from 127.x.y.z addresses
// leave their ephemeral ports in TIME_WAIT, and those refuse a listen on every address for a minute. The
// system picks the port as it would for such a listen, so it skips them. 0 when the system gives none.
inline quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::Any, 0))
        return 0;
    return probe.serverPort();
}

} // namespace qovtest
