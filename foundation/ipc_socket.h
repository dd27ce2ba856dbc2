// A local stream connection between the program's own processes, on its own socket thread.
#pragma once

#include "my_socket_base.h"

class TIpcSocket : public TMySocketBase
{
    Q_OBJECT
public:
    TIpcSocket();
    ~TIpcSocket() override;

protected:
    void run() override;
    void applyDeviceReadBufferSize(qint64 aBytes) override;
};
