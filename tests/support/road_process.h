// Process facts for host tests: descendants and their command lines, thread counts and resident memory.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace qovtest {

// Every live process below aRoot (children, grandchildren, ...).
QList<qint64> descendantPids(qint64 aRoot);
// The command line of aPid, one entry per argument; empty when the process is gone.
QStringList processArguments(qint64 aPid);
// The first descendant of aRoot whose command line holds every entry of aArguments; 0 when none.
qint64 findDescendant(qint64 aRoot, const QStringList& aArguments);
// Kills aRoot and everything below it, so that a failed test leaves no process behind.
void killTree(qint64 aRoot);
// Threads and resident memory (KiB) of aPid; 0 for the current process is not used: pass getpid().
int threadCount(qint64 aPid);
qint64 residentKiB(qint64 aPid);

// What each open descriptor of aPid points at ("pipe:[1234]", "socket:[5678]", a path); empty when it is gone.
QStringList descriptorTargets(qint64 aPid);

// Descriptors this process has open now.
int openDescriptorCount();

// Lowers this process's soft limit of open descriptors to aLimit while it lives (a test's host then runs short of
// them as a machine's would, only sooner); the limit in force before comes back afterwards.
class DescriptorLimit
{
public:
    explicit DescriptorLimit(int aLimit);
    ~DescriptorLimit();
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    bool isSet() const { return fSet; }

    // Opens descriptors until no more can be opened; freeAll() closes them, freeOne() one of them.
    int exhaust();
    void freeOne();
    void freeAll();

private:
    bool fSet = false;
    qint64 fSaved = 0;
    QList<int> fFillers;
};

// While it lives, the program that tests start (QOV_HOST_BIN) runs under the descriptor limits given, soft and hard,
// as under `ulimit -n` in a desktop session: a wrapper applies them and then becomes the program itself, so the
// process that tests see and stop is still the program. This process keeps its own limits.
class DescriptorLimitedHost
{
public:
    DescriptorLimitedHost(int aSoft, int aHard);
    ~DescriptorLimitedHost();
    DescriptorLimitedHost(const DescriptorLimitedHost&) = delete;
    DescriptorLimitedHost& operator=(const DescriptorLimitedHost&) = delete;
    bool isSet() const { return fSet; }
    // The program itself, as its processes show it.
    QString program() const { return fProgram; }

private:
    QTemporaryDir fDir;
    QString fProgram;
    QByteArray fSavedEnv;
    bool fSet = false;
};

// Raises this process's soft descriptor limit to its hard one, for tests whose own clients need many.
bool raiseOwnDescriptorLimit();

// A pipe that this process holds without close-on-exec, as one that a library opens on another thread at the
// moment of a child's start would be: a child must not take it along.
class HeldPipe
{
public:
    HeldPipe();
    ~HeldPipe();
    HeldPipe(const HeldPipe&) = delete;
    HeldPipe& operator=(const HeldPipe&) = delete;

    // What the pipe's descriptors point at; empty when the pipe could not be made.
    QString target() const { return fTarget; }
    bool isHeldBy(qint64 aPid) const { return !fTarget.isEmpty() && descriptorTargets(aPid).contains(fTarget); }

private:
    int fEnds[2] = {-1, -1};
    QString fTarget;
};

} // namespace qovtest
