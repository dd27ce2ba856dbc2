// The log-off channel of a viewer: one word from the viewer, then its session ends and the host answers 1.
#pragma once

class THostSession;
class TMySocketBase;

class TLogOffChannel
{
public:
    // aSession is the session this connection proved; only it is ended.
    static void serve(TMySocketBase& aSocket, THostSession& aSession);
};
