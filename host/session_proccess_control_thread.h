// The supervisor of one screen channel's work process: starts it, watches it, and ends it when asked.
#pragma once

#include <QMutex>
#include <QString>
#include <QWaitCondition>

#include <atomic>

#include "stoppable_thread.h"

// Owner: the screen channel, which builds it for one work-process id, starts it and replaces it (under a new id)
// once it has finished. Stop request: requestStop(); the wait for the process to settle ends at once, the work
// process is then terminated, and killed 1000 ms later when it still runs. Awaited by: the screen channel, without
// limit: the end comes within about 1100 ms of the request (a start in progress first runs its course, at most
// 10000 ms). Between its start and its end it waits only for events: the process's word that it serves its
// endpoint (or why it cannot), its end, the stop.
class TSessionProccessControlThread : public TStoppableThread
{
    Q_OBJECT
public:
    static constexpr int StartTimeoutMs = 10000;
    // The longest a started process is given to set up its endpoint before it counts as started; one that says
    // it serves its endpoint counts at once.
    static constexpr int SettleMs = 1000;
    // How much longer a process that is slow to say so (on a loaded machine) is heard; it then counts as serving.
    // Meanwhile its end is seen through its word's pipe, which its end closes.
    static constexpr int LateWordMs = StartTimeoutMs;
    static constexpr int KillDelayMs = 1000;

    explicit TSessionProccessControlThread(QString aId);
    ~TSessionProccessControlThread() override;

    QString id() const { return fId; }
    bool isStarted() const { return fStarted.load(); }
    // True once the process has said that it serves its endpoint; one that merely outlived its settling time has
    // not, and so is no sign that the cause of earlier failures has gone.
    bool isServing() const { return fServing.load(); }
    // True as soon as the process has started and settled; false at once when the thread does not run or has
    // finished, and when it finishes while waiting; when a positive aTimeoutMs has passed, the started flag.
    bool waitForProcessStarted(int aTimeoutMs);
    // The process id of the work process while it runs, 0 otherwise.
    qint64 processId() const { return fProcessId.load(); }
    // Why the process said it cannot serve (it then ends without counting as started); empty when it said nothing
    // of the kind.
    QString notReadyCause() const;

signals:
    // On this thread, as the started flag is set.
    void processStarted();

protected:
    void run() override;

private:
    // Sets the flags under the state lock and wakes whoever waits for them; processStarted() follows the first
    // time the started flag is set.
    void setState(bool aStarted, bool aServing, bool aEnded);

    const QString fId;
    mutable QMutex fStateLock;
    QWaitCondition fStateChanged;
    std::atomic<bool> fStarted { false };
    std::atomic<bool> fServing { false };
    bool fEnded = false;
    QString fNotReadyCause;
    std::atomic<qint64> fProcessId { 0 };
};
