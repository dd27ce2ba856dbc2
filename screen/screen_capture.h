// The capture thread's hand-off to the screen stream (the frames it takes) and the wake that input gives an idle
// capture.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QMutex>
#include <QMutexLocker>

#include <functional>

#include "stoppable_thread.h"

// A thread that captures the screen and hands what changed to the screen stream as frame records
// (TFrameRecordEncoder); TScreenCaptureX11 is the one that grabs an X display.
// Owner: the screen stream of one control session, which creates and starts it, takes its frames and at its end
// stops it. Stop: requestStop(), from any thread; a wait for a wake or for the stream ends at once. Awaited by:
// the owner, after the injection thread that wakes it has gone, before it deletes it.
// The hand-off: after a pass that found changes the capture appends its records and waits until the stream has
// taken them, so it runs at most one pass ahead of the stream, which may then take several passes' records at
// once. At the start one frame counts as ready (with no records), one as taken, and one wake is pending.
class TScreenCapture : public TStoppableThread
{
    Q_OBJECT
public:
    explicit TScreenCapture(QObject* aParent = nullptr);

    // The stream's side: waits up to aWaitMs for a frame, unless aStop (the calling thread's own stop and pause,
    // which a frame that becomes ready wakes) is requested first. True when a frame was ready: aRecords then holds
    // every record appended since the last take, possibly none, and a capture that waited for the stream goes on.
    // False, with aRecords empty, when none came in time or the stop came.
    bool takeFrames(QByteArray& aRecords, int aWaitMs, TStopSignal& aStop);

    // The stream's side, before its first take: waits up to aWaitMs until the capture's first pass has handed over
    // its records, or the capture has ended, unless aStop is requested first. True when the pass came.
    bool awaitFirstPass(int aWaitMs, TStopSignal& aStop);

    // Something happened that makes a new look worthwhile (a click, a wheel turn): an idle capture looks again at
    // once. Any thread; wakes do not add up.
    void wake();

    // What a watcher sees: a wake that the capture has not used yet, and a capture that has appended a frame and
    // waits for the stream to take the one before it.
    bool isWakePending() const;
    bool isWaitingForStream() const;

    // Whoever must learn at once that the capture has ended (the injection thread, which ends with it): aOnEnd is
    // called on the capture thread as its run ends, or at once when it has ended already. One watcher at a time;
    // null takes it away, and a watcher does so before it goes (a call in progress is awaited).
    void setEndWatch(std::function<void()> aOnEnd);
    // The run has ended (a capture never started has not).
    bool hasEnded() const;

protected:
    // The capture's side, on its own thread (a wait of 0 ms only looks, from any thread). True when a wake came
    // within aMs (it is used up); false after the wait or on a stop.
    bool awaitWake(int aMs);
    // Appends the records of one pass (not empty), tells the stream, and waits until the stream has taken the
    // frame before; false on a stop.
    bool handOver(QByteArray& aRecords);
    // Called by wake() after the wake is pending, on the waking thread: a capture that waits on something besides
    // its pause ends that wait here.
    virtual void wakeRequested() {}

private:
    // Until aFlag is set (it is then cleared: true), aDeadline passes or a stop comes (false).
    bool takeFlag(bool& aFlag, const QDeadlineTimer& aDeadline);
    // The stream's thread, holding aLock: until aDone holds (true), aDeadline passes or aStop is requested (false).
    // The capture wakes aStop's pause whenever it hands records over or ends.
    bool awaitAsTaker(QMutexLocker& aLock, const std::function<bool()>& aDone, const QDeadlineTimer& aDeadline,
                      TStopSignal& aStop);

    mutable QMutex fLock; // over everything below
    QByteArray fFrameBuffer;
    bool fFrameReady = true;
    bool fFrameTaken = true;
    bool fWakePending = true;
    bool fWaitingForStream = false;
    bool fHandedOver = false;
    bool fEnded = false;
    std::function<void()> fOnEnd;
    // The pause of the stream's thread while it waits in takeFrames.
    TStopSignal* fTaker = nullptr;
};
