// The viewer logon on an authentication channel: the plain preamble with the resume proof, then the TLS phase.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>

#include <atomic>

#include "host_opt.h"
#include "stoppable_thread.h"

class TMyMessage;
class TRoadPlace;
class TMySocketBase;
class THostSession;
class THostSessionManager;

class TAuthProtocol : public QObject
{
    Q_OBJECT
public:
    // What a viewer encrypts under its session key to keep that session (the resume proof).
    static const QString ResumePhrase;
    static constexpr int RequestNewLogon = 777;
    static constexpr int RequestSessionOnly = 0;
    static constexpr int MaxResumeProofLength = 1024;
    // Received messages waiting for the worker beyond this end the logon: no viewer needs to queue more.
    static constexpr int MaxPendingMessages = 64;

    enum Code {
        CodeAuthKinds = 2,
        CodeLogonRequest = 3,
        CodePasswordRefused = 4,
        CodePasswordAccepted = 6,
        CodeKeyProof = 7,
        CodeVersion = 8,
        CodeNeedSessionKey = 9,
        CodeSessionKey = 10,
    };
    // The answers of message 4: the host has no password set, or the password was weighed and is wrong. Each
    // says what holds for the host, so a logon that the host cannot weigh now, for its own limits (the line of
    // waiting passwords is full, or its place on the road was taken to make room), hears neither: it is closed.
    enum Refusal { RefusalNoPassword = 1001, RefusalWrongPassword = 1002 };

    // The authentication channel of the connection road: one logon on the calling connection thread. aPlace (may
    // be null) is the connection's place on the road, which it keeps until its password has been accepted.
    static void serveChannel(TMySocketBase& aSocket, QString aLogonName, THostSession* aSession, bool aIncoming,
                             THostSessionManager& aRegistry, TRoadPlace* aPlace = nullptr);

    // aRegistry takes the sessions that log on; it must outlive this object.
    explicit TAuthProtocol(THostSessionManager& aRegistry);
    ~TAuthProtocol() override;

    // The whole logon on the calling connection thread; aSession is the live session that the id line names.
    void processLogon(TMySocketBase& aSocket, THostSession* aSession, QString aLogonName);
    void processLogonNextgen(TMySocketBase& aSocket);
    // false refuses the message, which ends the logon.
    bool processMessage(TMyMessage& aMsg);
    void sendMsg(TMyMessage& aMsg);
    void doOTPStep();
    void fillSession(THostSession& aSession);
    void clearLogon();

    bool incoming = false;
    std::atomic<int> kind { 0 };
    // A handler refused a message, or the logon ends: the message worker, the one thread that pauses on it, stops
    // waiting for messages and for its password's turn.
    TStopSignal stopRequested;
    std::atomic<bool> passwordOk { false };
    std::atomic<bool> otpDone { false };
    std::atomic<bool> versionDone { false };
    std::atomic<bool> authenticated { false };
    QString peerAddress;
    QString logonName;
    QString hostMac;
    const QString protocolId;
    THostOptSecurity securityOptions;

private:
    bool msgAuthBeginHandler(TMyMessage& aMsg);
    bool msgAuthSuccessHandler(TMyMessage& aMsg);
    bool msgAuthVersionHandler(TMyMessage& aMsg);
    bool msgAuthNeedSessionKeyHandler(TMyMessage& aMsg);
    void queueAnswer(int aCode, int aInt32 = 0, const QString& aString = QString(), const QByteArray& aData = {});
    // Message 4 with aRefusal; the viewer starts again with message 3.
    void refusePassword(Refusal aRefusal);
    // Serialises the queued messages into aOut, oldest first, and empties the queue.
    void takeQueued(QList<QByteArray>& aOut);

    THostSessionManager& fRegistry;
    TRoadPlace* fRoadPlace = nullptr;
    QRecursiveMutex fSendQueueMutex;
    QRecursiveMutex fPendingSessionMutex;
    QList<TMyMessage*> sendQueue;
    THostSession* pendingSession = nullptr;
    bool fRegistered = false; // under fPendingSessionMutex: the registry owns pendingSession
};
