// Process facts for the benchmarks: CPU time, resident memory, the X server, process groups.
#include "process_probe.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <functional>
#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace qovbench {

namespace {

QByteArray readProc(const QString& aPath)
{
    QFile file(aPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The fields of /proc/<pid>/stat after the command name (which may hold spaces): the state is the first.
QList<QByteArray> statFields(qint64 aPid)
{
    const QByteArray stat = readProc(QStringLiteral("/proc/%1/stat").arg(aPid));
    const int end = stat.lastIndexOf(')');
    return end < 0 ? QList<QByteArray>() : stat.mid(end + 1).trimmed().split(' ');
}

// One field of a /proc status file ("voluntary_ctxt_switches", say); -1 when it is not there.
qint64 statusValue(const QByteArray& aStatus, const QByteArray& aField)
{
    for (const QByteArray& line : aStatus.split('\n')) {
        if (line.startsWith(aField + ':'))
            return line.mid(aField.size() + 1).trimmed().toLongLong();
    }
    return -1;
}

// The groups that an interrupted run kills; a fixed table, as the signal handler may not allocate.
constexpr int MaxGroups = 16;
std::atomic<pid_t> gGroups[MaxGroups];

void killGroupsAndExit(int aSignal)
{
    for (auto& group : gGroups) {
        const pid_t pid = group.load();
        if (pid > 0)
            ::kill(-pid, SIGKILL);
    }
    std::signal(aSignal, SIG_DFL);
    std::raise(aSignal);
}

void registerGroup(pid_t aGroup)
{
    static const bool handlers = [] {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP})
            std::signal(signal, killGroupsAndExit);
        return true;
    }();
    Q_UNUSED(handlers);
    for (auto& group : gGroups) {
        pid_t free = 0;
        if (group.compare_exchange_strong(free, aGroup))
            return;
    }
}

void unregisterGroup(pid_t aGroup)
{
    for (auto& group : gGroups) {
        pid_t expected = aGroup;
        group.compare_exchange_strong(expected, 0);
    }
}

// The processes whose stat fields (after the name: state, ppid, pgrp, ...) pass aTest.
QList<qint64> processesWhere(const std::function<bool(qint64, const QList<QByteArray>&)>& aTest)
{
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        const qint64 pid = entry.toLongLong();
        if (pid > 0 && aTest(pid, statFields(pid)))
            found.append(pid);
    }
    return found;
}

// The live processes of process group aGroup. A zombie runs no more, whether or not anyone reaps it.
QList<qint64> groupMembers(qint64 aGroup)
{
    return processesWhere([aGroup](qint64, const QList<QByteArray>& aFields) {
        return aFields.size() > 2 && aFields[0] != "Z" && aFields[2].toLongLong() == aGroup;
    });
}

} // namespace

CpuMeter::CpuMeter(const QList<qint64>& aPids)
    : fPids(aPids)
{
    for (const qint64 pid : aPids)
        fStart.insert(pid, sample(pid));
}

CpuMeter::Sample CpuMeter::sample(qint64 aPid)
{
    Sample result;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(aPid);
    const QStringList entries = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        // The first field is the time spent on a CPU, in nanoseconds.
        const QByteArray schedstat = readProc(tasks + QLatin1Char('/') + entry + QStringLiteral("/schedstat"));
        if (!schedstat.isEmpty())
            result.threadNs.insert(entry.toLongLong(), schedstat.split(' ').value(0).toLongLong());
    }
    // utime and stime, the 12th and 13th fields after the name.
    const QList<QByteArray> fields = statFields(aPid);
    if (fields.size() > 12)
        result.ticks = fields[11].toLongLong() + fields[12].toLongLong();
    return result;
}

double CpuMeter::secondsSince(const QList<qint64>& aNow) const
{
    static const double tick = 1.0 / double(::sysconf(_SC_CLK_TCK));
    QList<qint64> pids = fPids;
    for (const qint64 pid : aNow) {
        if (!pids.contains(pid))
            pids.append(pid);
    }
    double total = 0;
    for (const qint64 pid : pids) {
        const Sample before = fStart.value(pid);
        const Sample now = sample(pid);
        if (now.threadNs.isEmpty())
            continue; // ended: what it used since cannot be read any more
        qint64 ns = 0;
        for (auto it = now.threadNs.cbegin(); it != now.threadNs.cend(); ++it)
            ns += it.value() - before.threadNs.value(it.key(), 0);
        const double byThreads = double(ns) / 1e9;
        const double byTicks = double(now.ticks - before.ticks) * tick;
        total += byTicks > byThreads + 2 * tick ? byTicks : byThreads;
    }
    return total;
}

WakeMeter::WakeMeter(const QList<qint64>& aPids)
    : fPids(aPids)
{
    for (const qint64 pid : aPids)
        fStart.insert(pid, sample(pid));
}

QHash<qint64, qint64> WakeMeter::sample(qint64 aPid)
{
    QHash<qint64, qint64> threads;
    const QStringList tasks =
        QDir(QStringLiteral("/proc/%1/task").arg(aPid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        const qint64 wakes = statusValue(readProc(QStringLiteral("/proc/%1/task/%2/status").arg(aPid).arg(task)),
                                         "voluntary_ctxt_switches");
        if (wakes >= 0)
            threads.insert(task.toLongLong(), wakes);
    }
    return threads;
}

QList<WakeMeter::Thread> WakeMeter::wakesSince() const
{
    QList<Thread> result;
    for (const qint64 pid : fPids) {
        const QHash<qint64, qint64> start = fStart.value(pid);
        const QHash<qint64, qint64> now = sample(pid);
        for (auto it = now.cbegin(); it != now.cend(); ++it) {
            const qint64 wakes = it.value() - start.value(it.key(), 0);
            if (wakes <= 0)
                continue;
            const QString name =
                QString::fromLatin1(readProc(QStringLiteral("/proc/%1/task/%2/comm").arg(pid).arg(it.key())).trimmed());
            result.append(Thread {pid, name, wakes});
        }
    }
    std::sort(result.begin(), result.end(), [](const Thread& a, const Thread& b) { return a.wakes > b.wakes; });
    return result;
}

qint64 WakeMeter::total(const QList<Thread>& aThreads)
{
    qint64 sum = 0;
    for (const Thread& thread : aThreads)
        sum += thread.wakes;
    return sum;
}

Resident residentOf(qint64 aPid)
{
    Resident result;
    const QList<QByteArray> lines = readProc(QStringLiteral("/proc/%1/smaps_rollup").arg(aPid)).split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() < 2)
            continue;
        if (words[0] == "Rss:")
            result.rssKiB = words[1].toLongLong();
        else if (words[0] == "Pss:")
            result.pssKiB = words[1].toLongLong();
    }
    return result;
}

QString processName(qint64 aPid)
{
    return QString::fromLocal8Bit(readProc(QStringLiteral("/proc/%1/comm").arg(aPid))).trimmed();
}

qint64 xServerPid()
{
    // tests/support/with-xvfb names its server's network namespace as /proc/<pid>/ns/net.
    const QStringList parts = qEnvironmentVariable("QOV_TEST_X_NETNS").split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() == 4 && parts[0] == QLatin1String("proc")) {
        const qint64 pid = parts[1].toLongLong();
        if (pid > 0 && processName(pid).startsWith(QLatin1String("X")))
            return pid;
    }
    // Otherwise a server that the parent of this program started: a sibling named Xvfb.
    const qint64 parent = ::getppid();
    const QList<qint64> servers = processesWhere([parent](qint64 aPid, const QList<QByteArray>& aFields) {
        return aFields.size() > 1 && aFields[1].toLongLong() == parent && processName(aPid) == QLatin1String("Xvfb");
    });
    return servers.value(0, 0);
}

GroupProcess::~GroupProcess()
{
    end();
}

bool GroupProcess::launch(const QString& aProgram, const QStringList& aArguments, int aTimeoutMs)
{
    start(aProgram, aArguments);
    if (!waitForStarted(aTimeoutMs))
        return false;
    fGroup = processId();
    registerGroup(pid_t(fGroup));
    return true;
}

void GroupProcess::end()
{
    if (fGroup <= 0)
        return;
    // The leader ends its own children as it ends; the group's SIGTERM reaches any it leaves behind.
    ::kill(pid_t(fGroup), SIGTERM);
    if (state() != QProcess::NotRunning && !waitForFinished(5000))
        ::kill(-pid_t(fGroup), SIGKILL);
    if (!groupMembers(fGroup).isEmpty()) {
        ::kill(-pid_t(fGroup), SIGTERM);
        const QDeadlineTimer deadline(3000);
        while (!groupMembers(fGroup).isEmpty() && !deadline.hasExpired())
            QThread::msleep(20);
        ::kill(-pid_t(fGroup), SIGKILL);
    }
    waitForFinished(1000);
    unregisterGroup(pid_t(fGroup));
    fGroup = 0;
}

void GroupProcess::setupChildProcess()
{
    // Between fork and exec: setpgid is safe here.
    ::setpgid(0, 0);
}

} // namespace qovbench
