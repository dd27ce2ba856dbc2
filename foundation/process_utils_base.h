// A child process under the watch of one supervising thread: start, wait, poll, and an end that cannot hang.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QProcess;
class TStopSignal;

// Owner: the supervising thread that makes it; every call comes from that thread. The child's standard output
// and error go straight to this process's own, so nothing the child writes can pile up in a pipe that nobody
// reads. Stop: the supervisor's own stop ends its wait for the child (waitFinished with the supervisor's stop
// signal); stop() then ends the child, as the destructor does while the child still runs: terminate, then kill
// when the child has not ended within the kill delay.
class TChildProcessBase
{
public:
    static constexpr int DefaultKillDelayMs = 1000;
    static constexpr int StopCheckMs = 50;
    // Names, in the child's environment, the descriptor on which it tells its parent that it is ready.
    static const char* const ReadyNoticeVariable;

    // NotReady: the child said why it cannot serve (notReadyCause()) and is about to end.
    enum class TReadiness { Ready, NotReady, Ended, TimeUp, Stopped };
    // The longest cause a child may give; the rest is cut.
    static constexpr int MaxCauseBytes = 1024;

    virtual ~TChildProcessBase();
    TChildProcessBase(const TChildProcessBase&) = delete;
    TChildProcessBase& operator=(const TChildProcessBase&) = delete;

    // The program's own file, which every role of a child runs.
    static QString ownProgram();

    // Before start(): the child is given a descriptor on which it says, once, that it is ready (announceReady()).
    void expectReadyNotice();
    // Starts aProgram; true once it runs, false when it has not started within aStartTimeoutMs (nothing is then
    // left running). One start per object.
    bool start(const QString& aProgram, const QStringList& aArguments, int aStartTimeoutMs);
    // The program's own file in the role that aArguments name.
    bool startRole(const QStringList& aArguments, int aStartTimeoutMs);

    bool isRunning() const;
    qint64 processId() const;
    // Waits up to aTimeoutMs; true when the child has ended (or never ran).
    bool waitFinished(int aTimeoutMs);
    // The same wait, cut short when aStop is requested or woken (then false while the child still runs); a
    // negative aTimeoutMs waits without limit. It ends on the event itself, with no rounds in between.
    bool waitFinished(int aTimeoutMs, TStopSignal& aStop);
    // Waits up to aTimeoutMs for the child's ready notice (expectReadyNotice()); Ended when the child ended, or let
    // go of the descriptor, without one (its end is then for waitFinished to see).
    TReadiness waitReady(int aTimeoutMs, TStopSignal& aStop);
    // What the child gave as its reason after waitReady() said NotReady; empty otherwise.
    QString notReadyCause() const { return fNotReadyCause; }
    // Terminate, then kill after aKillDelayMs; returns once the child is gone.
    void stop(int aKillDelayMs = DefaultKillDelayMs);

    // The child's side, at the very start of the process, before anything else opens a descriptor: takes the
    // ready-notice descriptor that the parent handed down, if any, so that no child of this process inherits it.
    static void takeReadyNotice();
    // Tells the parent that this process is ready; once, and only when the parent asked for it.
    static void announceReady();
    // Tells the parent, instead, why this process cannot serve (it ends next); false when no parent asked, so that
    // the child says it itself. A parent that starts child after child for the same work can then say each cause
    // once rather than once per child.
    static bool announceNotReady(const QString& aCause);

protected:
    TChildProcessBase();
    // The process object of the platform: what it does in the child before the program runs is the platform's.
    // aKeptDescriptor, when not -1, is the one descriptor besides the standard streams that the child keeps.
    virtual std::unique_ptr<QProcess> makeProcess(int aKeptDescriptor) = 0;

private:
    void closeDescriptors();
    QString readCause(TStopSignal& aStop);

    std::unique_ptr<QProcess> fProcess;
    // Ends readable when the child ends: its end wakes a wait at once (-1 where the system has none).
    int fPidFd = -1;
    // The ready notice's pipe: this end reads it, the other goes to the child.
    int fNoticeRead = -1;
    int fNoticeWrite = -1;
    QString fNotReadyCause;
};
