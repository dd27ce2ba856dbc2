// The screen channel of a viewer, served after its access answer: its opening, the work process it runs, and the
// supervision of both until the channel ends.
#pragma once

#include <QString>

#include <memory>

#include "host_session.h"
#include "io_synchronizer.h"
#include "my_message.h"
#include "screen_channel_quota.h"
#include "stoppable_thread.h"

class TMySocketBase;
class TScreenInputThread;
class TScreenOutputThread;
class TSessionProccessControlThread;
class TXmlRspConfigMsg;

// One screen channel, living for exactly one call of serve() on the connection's thread. It writes the int32 0,
// registers its session mode, starts the work process, exchanges the session parameters with the viewer as soon
// as the work process serves its endpoint, starts the input and output threads and then supervises them: the
// mode's closing, a thread's end, the work process's end and a queued message each wake it at once, and nothing
// else does. A work process that ended is replaced under a new id, which the threads get as soon as the new
// process serves its endpoint; the pause before a replacement grows while processes end without ever saying that
// they serve it (one that cannot listen, say, whose cause is written once), and is short again once one has said
// so. The pause stays short enough that a replacement comes within a few seconds once the cause has gone. The
// channel's place in its session goes back as soon as its viewer has gone; its place on the host only once its
// work process has ended, so that the host never runs more work processes than it has places. The channel itself
// ends once the viewer's last input has been delivered (the input thread's end). On every way out one guard takes
// the mode out of the session and stops the threads and the work process, and then gives the host's place back.
class TScreenChannel
{
public:
    // The longest the opening waits for the first work process to serve its endpoint.
    static constexpr int FirstStartWaitMs = 1000;
    // The pause before a replacement: this much after a process that said it serves its endpoint, doubled after
    // each one in a row that never did, up to the cap.
    static constexpr int ReplacePauseMs = 1000;
    static constexpr int ReplacePauseCapMs = 4000;
    // A viewer's parameter reply longer than this is reported on the warning stream (and still read) ...
    static constexpr qint64 ReplyWarnLength = 1048576;
    // ... and one longer than this ends the channel unread.
    static constexpr qint64 MaxReplyLength = 16 * 1024 * 1024;

    // The whole channel for aSession, the channel's live session; returns when everything it started has stopped.
    // aPlace, when given, is the channel's place in the quota: its session's part goes back when the viewer has
    // gone, the rest once the work process has ended.
    static void serve(TMySocketBase& aSocket, THostSession& aSession, TScreenChannelQuota::TPlace* aPlace = nullptr);
    // The longest a channel whose viewer has gone goes on: the delivery of the viewer's last input, then the end of
    // the work process (terminated, killed a while later), with a margin.
    static int goneEndBoundMs();

    // Hooks for each message taken off the channel's two queues; false ends the channel.
    static bool processFusMsg(TMyMessage& aMsg, TMsgManager<TMyMessage>& aQueue);
    static bool processViewerMsg(TMyMessage& aMsg, TMsgManager<TMyMessage>& aQueue);

    ~TScreenChannel();

private:
    TScreenChannel(TMySocketBase& aSocket, THostSession& aSession, TScreenChannelQuota::TPlace* aPlace);
    TScreenChannel(const TScreenChannel&) = delete;
    TScreenChannel& operator=(const TScreenChannel&) = delete;

    void run();
    // Starts a supervisor for aId; the threads are handed the id once the process serves its endpoint.
    void startWorkProcess(const QString& aId);
    // The pause before the next replacement, after the ended supervisor's process; its cause is written once.
    int replacePause(const TSessionProccessControlThread& aEnded);
    // Gives the work process up to aWaitMs to settle; a channel that ends cuts it short.
    void awaitWorkProcess(int aWaitMs);
    // Something the supervision waits for has happened: it (and the opening's wait for the viewer) looks again.
    void wake();
    bool sendParameters(TXmlRspConfigMsg& aParameters);
    bool readViewerReply();
    void supervise();
    // False when a hook asks to end the channel.
    bool drainQueues();
    bool shouldEnd() const;
    // Waits aMs, or without limit for a negative aMs, unless the channel is to end first (false).
    bool pause(int aMs);
    // The guard: the mode out of the session, the threads stopped, the work process ended.
    void endChannel();

    TMySocketBase& fSocket;
    THostSession& fSession;
    // Woken by every event of the channel; declared before everything whose callbacks wake it.
    TStopSignal fWake;
    TIOSynchronizer fSync;
    THostSessionMode fMode;
    TMsgManager<TMyMessage> fFusQueue;
    TMsgManager<TMyMessage> fViewerQueue;
    std::unique_ptr<TScreenInputThread> fInput;
    std::unique_ptr<TScreenOutputThread> fOutput;
    std::unique_ptr<TSessionProccessControlThread> fSupervisor;
    TScreenChannelQuota::TPlace* const fPlace;
    // Work processes in a row that ended without serving, and the last cause written for one.
    int fFailedStarts = 0;
    QString fWrittenCause;
    bool fEnded = false;
};
