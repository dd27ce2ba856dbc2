// TLogOffChannel: the body read, the proved session ended, the answer written.
#include "log_off_channel.h"

#include "global_host.h"
#include "host_session.h"
#include "host_session_manager.h"
#include "my_socket_base.h"

#include <QMutexLocker>

void TLogOffChannel::serve(TMySocketBase& aSocket, THostSession& aSession)
{
    int ignored = 0;
    if (!aSocket.readInt32(ignored, TByteOrder::BigEndian))
        return;
    // Only the session this connection proved is ended; a newer session that took the same id after
    // this one ended is not this viewer's to end.
    THostSessionManager& registry = TGlobalHost::fSessionManager;
    {
        QMutexLocker lock(registry.mutex());
        // While this session is live it is the only live one of its id, so ending the id ends it alone.
        if (aSession.deletedTime.load() == 0)
            registry.deleteSession(aSession.id, false);
    }
    aSocket.writeInt32(1, TByteOrder::BigEndian);
}
