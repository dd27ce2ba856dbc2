// The control sessions of a work process: the screen stream and the input stream of one screen channel, tied by
// their screen nonce.
#pragma once

#include <QList>
#include <QMutex>
#include <QWaitCondition>

#include <functional>
#include <memory>

#include "io_synchronizer.h"
#include "my_message.h"
#include "stoppable_thread.h"
#include "version.h"

class TMySocketBase;
class TScreenCapture;
class TScreenEvent;

// Made and filled by the screen stream before it is listed, so the input stream only ever finds a session with its
// capture thread. Shared by both streams' handlers: whichever leaves last frees it. The capture thread belongs to
// the screen stream; the injection thread to the session itself: the first input stream makes it, a reconnected
// one takes it over with whatever it still has to replay, and only the session's end (its stop, then the screen
// stream's teardown) ends it. The teardown waits until the input stream has left before the threads go.
struct TControlSession
{
    // How often a wait for the host's answer looks whether the host's input stream is still there.
    static constexpr int HostAnswerSliceMs = 500;

    explicit TControlSession(int aId);
    ~TControlSession();
    TControlSession(const TControlSession&) = delete;
    TControlSession& operator=(const TControlSession&) = delete;

    // Stops the session, its injection thread (what it has not replayed is dropped) and both streams' connections,
    // so that their blocked reads and waits fail at once.
    void requestStop();
    bool isStopRequested() const { return fStop.isRequested(); }
    // The screen stream's pause: ended by the session's stop (and by a frame of its capture that becomes ready).
    TStopSignal& stopSignal() { return fStop; }
    // The screen stream's connection, ended by requestStop.
    void attachScreen(TMySocketBase& aSocket);
    void detachScreen();
    // Makes aSocket the session's input stream; an earlier input stream is ended and its leaving awaited first,
    // so one injection thread at most runs per session. False once the session stops.
    bool attachInput(TMySocketBase& aSocket);
    // The input stream has left (its injection thread is stopped and gone).
    void detachInput(TMySocketBase& aSocket);
    // Until no input stream holds the session.
    void awaitInputGone();
    // The session's injection thread, made by aMake and started on the first call; null once the session stops.
    // Its end wakes whatever the input stream of the moment waits for on its connection.
    TScreenEvent* injection(const std::function<std::unique_ptr<TScreenEvent>()>& aMake);
    // The teardown's end of the injection thread: stopped, awaited and deleted (after the input stream has left).
    void endInjection();
    // Waits for the host's answer to a screen-stream record to begin arriving. The host holds an answer back while
    // its viewer is still taking what it was sent, so the wait is not bounded by the read time-out while the
    // host's input stream holds the session (its keep-alives come every second); without one for the screen
    // connection's read time-out, the host counts as gone. False then, and when the session stops or the
    // connection ends.
    bool awaitHostAnswer();

    const int fId;
    TVersion fVersion;
    TScreenCapture* fCapture = nullptr;
    // Response queue: in list from the input stream (viewer data), out list sent to the host on the screen stream.
    TMsgManager<TMyMessage> fResponseQueue;
    // Host queue: in list from the input stream (host messages); its out list has no reader.
    TMsgManager<TMyMessage> fHostQueue;

private:
    TStopSignal fStop;
    QMutex fLock; // over the fields below
    QWaitCondition fInputLeft;
    TMySocketBase* fScreenSocket = nullptr;
    TMySocketBase* fInputSocket = nullptr;
    std::unique_ptr<TScreenEvent> fInjection;
};

using TControlSessionPtr = std::shared_ptr<TControlSession>;

// The listed sessions. Stops no threads of its own: each session's screen stream ends what belongs to it.
class TControlSessionManager
{
public:
    TControlSessionManager() = default;
    ~TControlSessionManager();
    TControlSessionManager(const TControlSessionManager&) = delete;
    TControlSessionManager& operator=(const TControlSessionManager&) = delete;

    TControlSessionPtr getControlSession(int aId);
    // The session of aId once its screen stream has listed it (at once when it is listed already); null when none
    // is listed within aTimeoutMs, or the sessions are being stopped (the process ends).
    TControlSessionPtr awaitControlSession(int aId, int aTimeoutMs);
    // Lists aSession. A listed session of the same id (a screen stream that the host opened again) is stopped and
    // its removal awaited first, so that its end cannot take the new one with it.
    void createControlSession(const TControlSessionPtr& aSession);
    // Unlists exactly that session; false when it was not listed.
    bool deleteControlSession(const TControlSessionPtr& aSession);
    void clearControlSessions();
    // Asks every listed session to stop (the process is ending); a wait for a session ends too.
    void stopControlSessions();

private:
    TControlSessionPtr findLocked(int aId) const;

    QMutex fLock;
    QWaitCondition fRemoved;
    QWaitCondition fListed;
    bool fStopping = false;
    QList<TControlSessionPtr> fSessions;
};
