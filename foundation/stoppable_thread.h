// The one way a worker stops and pauses: a stop request that cuts every pause short.
#pragma once

#include <QDeadlineTimer>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <memory>

class TWakeDescriptor;

// A stop request and the pause that it ends. request() and wake() come from any thread; pause() returns as soon
// as either has happened, so a loop that pauses on it never sleeps past a stop or past the event it waits for.
// A wake that comes while nobody pauses is kept for the next pause, so it cannot fall between a test and a pause;
// it is meant for one pausing thread, while a stop reaches every one.
class TStopSignal
{
public:
    TStopSignal();
    ~TStopSignal();
    Q_DISABLE_COPY(TStopSignal)

    void request();
    bool isRequested() const { return fRequested.load(); }

    // Ends the current (or next) pause early without stopping.
    void wake();

    // Waits aMs, or until aDeadline, unless a stop or a wake comes first; true while no stop was requested.
    bool pause(int aMs) { return pauseUntil(QDeadlineTimer(qMax(aMs, 0))); }
    bool pauseUntil(const QDeadlineTimer& aDeadline);

    // The same wait, also ended by aDescriptor becoming readable (a pipe, a process descriptor): true when it
    // did, false when a stop, a wake or aDeadline came first.
    bool waitReadable(int aDescriptor, const QDeadlineTimer& aDeadline);

private:
    // Lets a wait on descriptors see a stop or a wake: made by the first such wait, written by every stop and
    // wake, emptied when a wake has been taken (a stop stays). All under fMutex.
    int wakeDescriptor();
    void signalDescriptor();
    void drainDescriptor();

    mutable QMutex fMutex;
    QWaitCondition fCondition;
    std::atomic<bool> fRequested {false};
    bool fWoken = false;
    std::unique_ptr<TWakeDescriptor> fWake;
};

// A thread with a loop of its own.
// Owner: whoever starts it. Stop request: requestStop(), from any thread, also before start(): interruption is
// requested, a pause() in progress returns at once, and stopRequested() lets the subclass end whatever else it
// blocks on (a socket, a semaphore). Awaited by: the owner, with wait(); a subclass whose object may go while
// it runs requests the stop and waits in its own destructor.
class TStoppableThread : public QThread
{
    Q_OBJECT
public:
    explicit TStoppableThread(QObject* aParent = nullptr);

    void requestStop();
    // True once a stop was requested, also by a bare interruption request or before the thread ran.
    bool isStopRequested() const { return fStop.isRequested() || isInterruptionRequested(); }

    // The pause of whatever thread calls it, for code that runs on threads of many kinds: on a stoppable thread
    // its own pause (a stop ends it at once; it also takes a pending wakePause), on any other a plain sleep.
    // True while the calling thread may go on.
    static bool pauseCurrentThread(int aMs);

protected:
    // Pauses aMs unless a stop (or wakePause()) comes first; true while the loop may go on.
    bool pause(int aMs) { return fStop.pause(aMs) && !isInterruptionRequested(); }
    bool pauseUntil(const QDeadlineTimer& aDeadline)
    {
        return fStop.pauseUntil(aDeadline) && !isInterruptionRequested();
    }
    // Cuts the thread's current or next pause short: the event it waits for has come.
    void wakePause() { fStop.wake(); }
    // For waits of the thread's own that its stop and wakePause() must end too.
    TStopSignal& stopSignal() { return fStop; }

    // Called by requestStop() after the request is made, on the stopping thread.
    virtual void stopRequested() {}

private:
    TStopSignal fStop;
};
