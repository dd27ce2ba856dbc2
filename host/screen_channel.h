// The screen channel of a viewer, served after its access answer; its opening and supervision come here.
#pragma once

#include "io_synchronizer.h"

class THostSession;
class TMyMessage;
class TMySocketBase;

class TScreenChannel
{
public:
    // The whole channel on the calling connection thread for aSession, the channel's live session. Until the
    // channel has its server it ends at once, and the road then closes the connection.
    static void serve(TMySocketBase& aSocket, THostSession& aSession);

    // Hooks for each message taken off the channel's two queues; false ends the channel.
    static bool processFusMsg(TMyMessage& aMsg, TMsgManager<TMyMessage>& aQueue);
    static bool processViewerMsg(TMyMessage& aMsg, TMsgManager<TMyMessage>& aQueue);
};
