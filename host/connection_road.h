// The road of every viewer connection, direct or relayed, from its first byte to the hand-over to its channel.
#pragma once

#include <QString>

#include "road_admission.h"

class THostSession;
class TMySocketBase;

// Preamble, session-id line, session-key proof and access answer, then the channel's own handler. It runs wholly
// on the connection's thread and keeps no state between connections: what it needs comes from the registry.
// Until the channel's own traffic starts the connection holds a place in the admission, which caps how many
// connections are on the road and ends those that have not left it by their deadline.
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

    // From the protocol version to the end of the channel; the connection is closed on every way out. Runs on
    // the connection's thread; a connection that its listener did not admit (a relayed one) is admitted here.
    void run(TMySocketBase& aSocket);

    // The owner sets its limits; the listener admits its connections there at their accept.
    TRoadAdmission& admission() { return fAdmission; }
    // Where a connection comes from, for its place on the road: the network of its peer, or the relay.
    static QString sourceOf(TMySocketBase& aSocket);

    // A connection that another host hands on: none is taken over here, so every one goes on to its channel.
    static bool processCascadeConnection(TMySocketBase& aSocket, int aCascadeId);
    // The session-key proof: the viewer's proof read and checked (a wrong one is answered with 0), then the
    // host's answer and the viewer's acknowledgement; each true when the road may go on.
    static bool readKeyProof(TMySocketBase& aSocket, THostSession& aSession);
    static bool answerKeyProof(TMySocketBase& aSocket, THostSession& aSession);
    // The screen channel's access answer; true when the channel may be served.
    static bool sendAccessRights(TMySocketBase& aSocket, int aChannelType, THostSession* aSession);

private:
    void processConnectionChannel(TMySocketBase& aSocket, bool aIncoming);
    // The viewer has proved its key, or the channel's own traffic starts: the connection leaves the road.
    void leaveRoad();
    // Hands the connection to the server of its channel, which returns when the channel has ended.
    static void serveChannel(TMySocketBase& aSocket, int aChannelType, const QString& aId, THostSession* aSession,
                             bool aIncoming);

    TRoadAdmission fAdmission;
};
