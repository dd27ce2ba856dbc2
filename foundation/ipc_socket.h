// A local stream connection between the program's own processes, on its own socket thread.
#pragma once

#include "my_socket_base.h"

class QLocalSocket;

// Connects to a local server name (in this user's private folder, TLocalEndpoint) or adopts a descriptor that a
// TIpcServer accepted. A connection made here comes up only when the endpoint is served by this process's user: one
// served by anyone else is closed before any byte crosses it and logged once per user, and its creator sees a
// connection that never came up.
class TIpcSocket : public TMySocketBase
{
    Q_OBJECT
public:
    TIpcSocket();
    ~TIpcSocket() override;

protected:
    void run() override;
    void applyDeviceReadBufferSize(qint64 aBytes) override;

private:
    bool servedByThisUser(QLocalSocket& aDevice) const;
};
