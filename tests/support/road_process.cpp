// Process facts for host tests: descendants and their command lines, thread counts and resident memory.
#include "road_process.h"

#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QMap>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace qovtest {

namespace {

// Returns an empty array when the file cannot be opened, as when the process has gone, so callers
// see nothing rather than an error.
QByteArray readProcFile(qint64 aPid, const char* aName)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(aPid).arg(QLatin1String(aName)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// readlink does not add a terminating NUL, so only the returned length is used. An error or an
// empty target gives an empty string.
QString linkTarget(const QString& aLink)
{
    char target[256];
    const ssize_t length = ::readlink(QFile::encodeName(aLink).constData(), target, sizeof target);
    return length > 0 ? QString::fromLocal8Bit(target, static_cast<int>(length)) : QString();
}

// The numeric field named aKey in /proc/<pid>/status.
qint64 statusField(qint64 aPid, const QByteArray& aKey)
{
    // A line such as "VmRSS:   1234 kB" gives 1234: the text after the key and colon is trimmed
    // and its first space-separated word is parsed. Matching key plus ':' keeps a longer key with
    // the same start from matching. A missing key or unreadable file gives 0.
    const QList<QByteArray> lines = readProcFile(aPid, "status").split('\n');
    for (const QByteArray& line : lines) {
        if (line.startsWith(aKey + ':'))
            return line.mid(aKey.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

} // namespace

// One pass over /proc maps each parent to its children, and a breadth-first walk from aRoot then
// collects every generation. Only numeric directory names are processes. A process that starts or
// ends during the scan may be missed.
QList<qint64> descendantPids(qint64 aRoot)
{
    QMultiMap<qint64, qint64> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        const qint64 parent = statusField(pid, "PPid");
        // A parent of 0 also marks a status file that could not be read, so such processes are
        // skipped.
        if (parent > 0)
            children.insert(parent, pid);
    }
    QList<qint64> result;
    QList<qint64> pending{aRoot};
    while (!pending.isEmpty()) {
        const QList<qint64> direct = children.values(pending.takeFirst());
        result += direct;
        pending += direct;
    }
    return result;
}

QStringList processArguments(qint64 aPid)
{
    QStringList arguments;
    // cmdline separates arguments with NUL and ends with one, so the split leaves a trailing empty
    // entry that is removed. An unreadable file therefore gives an empty list.
    const QList<QByteArray> parts = readProcFile(aPid, "cmdline").split('\0');
    for (const QByteArray& part : parts)
        arguments.append(QString::fromLocal8Bit(part));
    if (!arguments.isEmpty() && arguments.last().isEmpty())
        arguments.removeLast();
    return arguments;
}

qint64 findDescendant(qint64 aRoot, const QStringList& aArguments)
{
    for (const qint64 pid : descendantPids(aRoot)) {
        const QStringList arguments = processArguments(pid);
        // Starting from false for an empty command line means a gone process never matches, even
        // when aArguments is empty.
        bool all = !arguments.isEmpty();
        for (const QString& wanted : aArguments)
            all = all && arguments.contains(wanted);
        if (all)
            return pid;
    }
    return 0;
}

void killTree(qint64 aRoot)
{
    // The descendants are gathered before the root dies, because afterwards its children get a new
    // parent and would no longer be found under aRoot.
    const QList<qint64> below = descendantPids(aRoot);
    ::kill(static_cast<pid_t>(aRoot), SIGKILL);
    for (const qint64 pid : below)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
}

int threadCount(qint64 aPid)
{
    return static_cast<int>(statusField(aPid, "Threads"));
}

qint64 residentKiB(qint64 aPid)
{
    return statusField(aPid, "VmRSS");
}

// Each entry is a link named by its descriptor number, and its target is read as the kernel shows
// it.
QStringList descriptorTargets(qint64 aPid)
{
    QStringList targets;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(aPid));
    const QStringList entries = fds.entryList(QDir::System | QDir::NoDotAndDotDot);
    for (const QString& entry : entries)
        targets.append(linkTarget(fds.filePath(entry)));
    return targets;
}

int openDescriptorCount()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System | QDir::NoDotAndDotDot).size();
}

// Only the soft limit changes and the hard limit stays. When getrlimit fails nothing is changed
// and isSet() stays false; fSaved keeps the old soft limit for the destructor.
DescriptorLimit::DescriptorLimit(int aLimit)
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    fSaved = static_cast<qint64>(limit.rlim_cur);
    limit.rlim_cur = static_cast<rlim_t>(aLimit);
    fSet = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Fillers are closed whether or not the limit was set; the saved soft limit is put back only when
// it was.
DescriptorLimit::~DescriptorLimit()
{
    freeAll();
    if (!fSet)
        return;
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(fSaved);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Opens /dev/null until open fails at the soft limit. It returns every filler held, including
// those from earlier calls, and O_CLOEXEC keeps them out of any child.
int DescriptorLimit::exhaust()
{
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return fFillers.size();
        fFillers.append(fd);
    }
}

// Closes the filler opened last; does nothing when none are held.
void DescriptorLimit::freeOne()
{
    if (!fFillers.isEmpty())
        ::close(fFillers.takeLast());
}

void DescriptorLimit::freeAll()
{
    while (!fFillers.isEmpty())
        freeOne();
}

// The wrapper is a sh script that execs prlimit, which then runs the program with the script's
// arguments. Each quote in the path becomes '\'' inside single quotes, so /opt/a'b becomes
// '/opt/a'\''b'. A failure before qputenv leaves fSet false and the environment as it was.
DescriptorLimitedHost::DescriptorLimitedHost(int aSoft, int aHard)
    : fProgram(hostBinary())
    , fSavedEnv(qgetenv("QOV_HOST_BIN"))
{
    if (!fDir.isValid())
        return;
    QFile wrapper(fDir.filePath(QStringLiteral("limited-host")));
    if (!wrapper.open(QIODevice::WriteOnly))
        return;
    const QString quoted = QStringLiteral("'") + QString(fProgram).replace(QLatin1Char('\''), QStringLiteral("'\\''"))
        + QStringLiteral("'");
    wrapper.write(QStringLiteral("#!/bin/sh\nexec prlimit --nofile=%1:%2 -- %3 \"$@\"\n")
                      .arg(aSoft)
                      .arg(aHard)
                      .arg(quoted)
                      .toLocal8Bit());
    wrapper.close();
    if (!wrapper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return;
    fSet = qputenv("QOV_HOST_BIN", QFile::encodeName(wrapper.fileName()));
}

// An empty saved value is treated as unset, so the variable is removed rather than set empty.
DescriptorLimitedHost::~DescriptorLimitedHost()
{
    if (fSavedEnv.isEmpty())
        qunsetenv("QOV_HOST_BIN");
    else
        qputenv("QOV_HOST_BIN", fSavedEnv);
}

// Returns false when either call fails, leaving the limit unchanged.
bool raiseOwnDescriptorLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// pipe() without O_CLOEXEC keeps both ends open across exec. Both ends show the same target, so
// the write end's target serves for both. When the pipe cannot be made, the target stays empty.
HeldPipe::HeldPipe()
{
    if (::pipe(fEnds) == 0)
        fTarget = linkTarget(QStringLiteral("/proc/self/fd/%1").arg(fEnds[1]));
}

// Only the ends that were opened, those at 0 or above, are closed.
HeldPipe::~HeldPipe()
{
    for (const int end : fEnds) {
        if (end >= 0)
            ::close(end);
    }
}

} // namespace qovtest
