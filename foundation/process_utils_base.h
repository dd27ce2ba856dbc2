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

    virtual ~TChildProcessBase();
    TChildProcessBase(const TChildProcessBase&) = delete;
    TChildProcessBase& operator=(const TChildProcessBase&) = delete;

    // The program's own file, which every role of a child runs.
    static QString ownProgram();

    // Starts aProgram; true once it runs, false when it has not started within aStartTimeoutMs (nothing is then
    // left running). One start per object.
    bool start(const QString& aProgram, const QStringList& aArguments, int aStartTimeoutMs);
    // The program's own file in the role that aArguments name.
    bool startRole(const QStringList& aArguments, int aStartTimeoutMs);

    bool isRunning() const;
    qint64 processId() const;
    // Waits up to aTimeoutMs; true when the child has ended (or never ran).
    bool waitFinished(int aTimeoutMs);
    // The same wait, cut short when aStop is requested (then false while the child still runs); a negative
    // aTimeoutMs waits for either without limit. The child's end is seen at once, a stop within StopCheckMs.
    bool waitFinished(int aTimeoutMs, const TStopSignal& aStop);
    // Terminate, then kill after aKillDelayMs; returns once the child is gone.
    void stop(int aKillDelayMs = DefaultKillDelayMs);

protected:
    TChildProcessBase();
    // The process object of the platform: what it does in the child before the program runs is the platform's.
    virtual std::unique_ptr<QProcess> makeProcess() = 0;

private:
    std::unique_ptr<QProcess> fProcess;
};
