// Process facts for the benchmarks: CPU time of a set of processes to the nanosecond, their resident memory, the
// X server of the display, and a child process that leads a process group of its own (ended with all below it).
#pragma once

#include <QHash>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace qovbench {

// The CPU time of a set of processes, all their threads, from one snapshot to the next. Threads are read from the
// scheduler's nanosecond counts; when threads that ended took more than those show, the processes' own tick totals
// (which keep what ended threads used) are taken instead.
class CpuMeter
{
public:
    explicit CpuMeter(const QList<qint64>& aPids);
    // Seconds of CPU since the snapshot, of the processes given then and of any in aNow that were not (all their
    // time: they started meanwhile).
    double secondsSince(const QList<qint64>& aNow) const;
    double secondsSince() const { return secondsSince(fPids); }

private:
    struct Sample
    {
        QHash<qint64, qint64> threadNs;
        qint64 ticks = 0;
    };
    static Sample sample(qint64 aPid);

    QList<qint64> fPids;
    QHash<qint64, Sample> fStart;
};

// How often the threads of a set of processes were put to sleep and woken again, from one snapshot to the next:
// the voluntary context switches of each thread (a thread that waits in rounds shows one per round), by thread.
class WakeMeter
{
public:
    explicit WakeMeter(const QList<qint64>& aPids);
    struct Thread
    {
        qint64 pid = 0;
        QString name;
        qint64 wakes = 0;
    };
    // The wakes since the snapshot of every thread that woke at all (threads started meanwhile with all theirs),
    // most first.
    QList<Thread> wakesSince() const;
    static qint64 total(const QList<Thread>& aThreads);

private:
    static QHash<qint64, qint64> sample(qint64 aPid);

    QList<qint64> fPids;
    QHash<qint64, QHash<qint64, qint64>> fStart;
};

// Resident memory of one process, KiB: all its pages, and its proportional share of pages shared with others.
struct Resident
{
    qint64 rssKiB = 0;
    qint64 pssKiB = 0;
};
Resident residentOf(qint64 aPid);

// The process of the X server that serves $DISPLAY; 0 when it cannot be told.
qint64 xServerPid();

// The short name of a process (its "comm"); empty when it is gone.
QString processName(qint64 aPid);

// A program started as the leader of a new process group, so that it ends with everything it started, even children
// that outlive it. An interrupted benchmark (SIGINT, SIGTERM, SIGHUP) kills every such group before it ends.
class GroupProcess : public QProcess
{
public:
    ~GroupProcess() override;
    // Starts aProgram and waits up to aTimeoutMs for it to run.
    bool launch(const QString& aProgram, const QStringList& aArguments, int aTimeoutMs);
    // Terminates the group, leader first; kills whatever is left after a bounded wait.
    void end();

protected:
    void setupChildProcess() override;

private:
    qint64 fGroup = 0;
};

} // namespace qovbench
