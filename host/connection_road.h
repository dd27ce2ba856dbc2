// The road of every viewer connection, direct or relayed, from its first byte to the hand-over to its channel.
#pragma once

#include <QByteArray>
#include <QString>

#include "road_admission.h"
#include "screen_channel_quota.h"

class THostSession;
class TMySocketBase;

// Preamble, session-id line, session-key proof and access answer, then the channel's own handler. It runs wholly
// on the connection's thread and keeps no state between connections: what it needs comes from the registry.
// Until the connection has shown that it is a viewer (the session-key proof, or on the authentication channel an
// accepted password) it holds a place in the admission, which caps how many connections are on the road, within
// what the process's descriptors allow, and ends those that have not left it by their deadline. A screen channel
// also needs a place among the open screen channels.
class TConnectionRoad
{
public:
    // The access answer of the screen channel.
    enum TAccess { AccessRefused = 0, AccessGranted = 1 };

    // The road's caps follow from the descriptor limit in force.
    TConnectionRoad();

    enum TChannelType {
        ChannelScreen = 1,
        ChannelCommand = 2,
        ChannelAuth = 3,
        ChannelLogOff = 21,
        ChannelCheckIp = 22,
    };

    static constexpr int MaxProofLength = 1024;

    // A channel type that has a server: a whole preamble with an accepted version that names one is a viewer's at
    // work.
    static bool isKnownChannel(int aChannelType);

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
    // A screen channel beyond its caps: a line in the log, and the access answer that refuses it.
    static void refuseScreenChannel(TMySocketBase& aSocket, TScreenChannelQuota::TRefusal aRefusal);

private:
    // A place on the road for a connection that its listener did not admit (a relayed one). It has no gate to
    // wait at, so it waits here while the road has no room, for as long as those on the road are spared as
    // newcomers; false when none came, or the connection was ended meanwhile.
    bool admitHere(TMySocketBase& aSocket);
    // Reads the next field of the connection preamble onto aPreamble; false when the read failed.
    static bool readPreambleField(TMySocketBase& aSocket, QByteArray& aPreamble);
    // aPreamble: the version and cascade identifier read so far; the channel type follows.
    void processConnectionChannel(TMySocketBase& aSocket, QByteArray& aPreamble, bool aIncoming);
    // The connection leaves the road, if it has not already.
    void leaveRoad();
    // Hands the connection to the server of its channel, which returns when the channel has ended. aPlace is the
    // connection's place on the road, which the logon keeps until a password has been accepted; aScreenPlace a
    // screen channel's place in the quota, which the channel gives back as soon as its viewer has gone.
    static void serveChannel(TMySocketBase& aSocket, int aChannelType, const QString& aId, THostSession* aSession,
                             bool aIncoming, TRoadPlace& aPlace, TScreenChannelQuota::TPlace* aScreenPlace);

    TRoadAdmission fAdmission;
};
