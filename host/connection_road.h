// The road of every viewer connection, direct or relayed, from its first byte to the hand-over to its channel.
#pragma once

#include <QString>

class THostSession;
class TMySocketBase;

// Preamble, session-id line, session-key proof and access answer, then the channel's own handler. It runs wholly
// on the connection's thread and keeps no state between connections: what it needs comes from the registry.
class TConnectionRoad
{
public:
    enum TChannelType {
        ChannelScreen = 1,
        ChannelCommand = 2,
        ChannelAuth = 3,
        ChannelLogOff = 21,
        ChannelCheckIp = 22,
    };

    static constexpr quint32 MinProtocolVersion = 6;
    static constexpr int MaxProofLength = 1024;

    // From the protocol version to the end of the channel; the connection is closed on every way out.
    void run(TMySocketBase& aSocket);

    // A connection that another host hands on: none is taken over here, so every one goes on to its channel.
    static bool processCascadeConnection(TMySocketBase& aSocket, int aCascadeId);
    // The session-key proof and the viewer's acknowledgement; true when the road may go on.
    static bool proveSessionKey(TMySocketBase& aSocket, THostSession& aSession);
    // The screen channel's access answer; true when the channel may be served.
    static bool sendAccessRights(TMySocketBase& aSocket, int aChannelType, THostSession* aSession);

private:
    void processConnectionChannel(TMySocketBase& aSocket, bool aIncoming);
    // Hands the connection to the server of its channel, which returns when the channel has ended.
    static void serveChannel(TMySocketBase& aSocket, int aChannelType, const QString& aId, THostSession* aSession,
                             bool aIncoming);
};
