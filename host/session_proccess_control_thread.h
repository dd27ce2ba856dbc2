// The supervisor of one screen channel's work process: starts it, watches it, and ends it when asked.
#pragma once

#include <QString>

#include <atomic>

#include "stoppable_thread.h"

// Owner: the screen channel, which builds it for one work-process id, starts it and replaces it (under a new id)
// once it has finished. Stop request: requestStop(); the settling pause ends at once, the work process is then
// terminated, and killed 1000 ms later when it still runs. Awaited by: the screen channel, without limit: the end
// comes within about 1100 ms of the request (a start in progress first runs its course, at most 10000 ms).
class TSessionProccessControlThread : public TStoppableThread
{
    Q_OBJECT
public:
    static constexpr int StartTimeoutMs = 10000;
    // How long a started process is given before it counts as started: time to set up its endpoint.
    static constexpr int SettleMs = 1000;
    static constexpr int KillDelayMs = 1000;
    // The watch waits this long at a time for the process's end, and looks at the stop request in between.
    static constexpr int WatchMs = 100;

    explicit TSessionProccessControlThread(QString aId);
    ~TSessionProccessControlThread() override;

    QString id() const { return fId; }
    bool isStarted() const { return fStarted.load(); }
    // True as soon as the process has started and settled; false at once when the thread does not run or has
    // finished, and when it finishes while waiting; when a positive aTimeoutMs has passed, the started flag.
    bool waitForProcessStarted(int aTimeoutMs);
    // The process id of the work process while it runs, 0 otherwise.
    qint64 processId() const { return fProcessId.load(); }

protected:
    void run() override;

private:
    const QString fId;
    std::atomic<bool> fStarted { false };
    std::atomic<qint64> fProcessId { 0 };
};
