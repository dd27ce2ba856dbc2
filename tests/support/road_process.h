// Process facts for host tests: descendants and their command lines, thread counts and resident memory.
#pragma once

#include <QList>
#include <QStringList>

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

} // namespace qovtest
