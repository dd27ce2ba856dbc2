// TScreenChannel: the screen channel's server.
#include "screen_channel.h"

void TScreenChannel::serve(TMySocketBase&, THostSession&)
{
}

bool TScreenChannel::processFusMsg(TMyMessage&, TMsgManager<TMyMessage>&)
{
    return true;
}

bool TScreenChannel::processViewerMsg(TMyMessage&, TMsgManager<TMyMessage>&)
{
    return true;
}
