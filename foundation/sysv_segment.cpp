// TSysVSegment: System V segments keyed like the framework's named shared memory, with a lock that cannot outlive its holder.
#include "sysv_segment.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSharedMemory>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The project byte the framework gives ftok, and the modes it gives the segment and the key file.
constexpr int KeyProject = 'Q';
constexpr int SegmentMode = 0600;
constexpr mode_t KeyFileMode = 0640;
// Other holders keep the key file's lock for a few system calls; a wait longer than this means a holder that
// was stopped, and the caller does without the lock (and without what needs it) rather than wait on.
constexpr int LockWaitMs = 2000;
constexpr int LockRetryMs = 2;
// A segment's creation time and a process's start time come from clocks read at whole seconds, each rounded.
constexpr qint64 ClockSlackSeconds = 2;

// The advisory lock on a key file, held while the object lives. It locks the file that the path names when the
// lock is granted: a holder that removed the file meanwhile leaves the waiter a lock on nothing, so it starts over.
class TKeyFileLock
{
public:
    enum class TState { Held, NoFile, Unreadable, Busy };

    // aCreate makes the key file when there is none; aWaitMs 0 tries once.
    TKeyFileLock(const QByteArray& aPath, bool aCreate, int aWaitMs)
    {
        const QDeadlineTimer deadline(aWaitMs);
        do {
            const int fd = ::open(aPath.constData(), O_RDONLY | O_CLOEXEC | (aCreate ? O_CREAT : 0), KeyFileMode);
            if (fd == -1) {
                fState = errno == ENOENT ? TState::NoFile : TState::Unreadable;
                return;
            }
            bool locked = false;
            while (!(locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0) && !deadline.hasExpired())
                QThread::msleep(LockRetryMs);
            if (locked && namesFile(aPath, fd)) {
                fFd = fd;
                fState = TState::Held;
                return;
            }
            ::close(fd);
        } while (!deadline.hasExpired());
        fState = TState::Busy;
    }
    ~TKeyFileLock()
    {
        if (fFd != -1)
            ::close(fFd);
    }
    Q_DISABLE_COPY(TKeyFileLock)

    TState state() const { return fState; }
    bool isHeld() const { return fState == TState::Held; }

    // Removes the locked key file, unless the path names another file by now (one that a process which takes no
    // lock, such as the framework, removed and made again).
    void removeFile(const QByteArray& aPath) const
    {
        if (isHeld() && namesFile(aPath, fFd))
            ::unlink(aPath.constData());
    }

private:
    static bool namesFile(const QByteArray& aPath, int aFd)
    {
        struct stat opened {};
        struct stat named {};
        return ::fstat(aFd, &opened) == 0 && ::stat(aPath.constData(), &named) == 0 && opened.st_dev == named.st_dev
            && opened.st_ino == named.st_ino;
    }

    int fFd = -1;
    TState fState = TState::Busy;
};

QByteArray keyFileOf(const QString& aName)
{
    return QFile::encodeName(TSysVSegment::keyFilePath(aName));
}

// The key of a key file; -1 when there is no such file.
key_t keyOf(const QByteArray& aKeyFile)
{
    return ::ftok(aKeyFile.constData(), KeyProject);
}

bool isLeftBehind(const shmid_ds& aStatus)
{
    return aStatus.shm_nattch == 0 && !TSysVSegment::isMakerRunning(aStatus.shm_cpid, aStatus.shm_ctime);
}

// A key file whose key no segment uses any more goes, as the framework removes it with the last segment. Only
// under the file's lock, which also keeps a maker from taking the key in between; the key is the locked file's.
void dropUnusedKeyFile(const QByteArray& aKeyFile, const TKeyFileLock& aLock)
{
    const key_t key = keyOf(aKeyFile);
    if (aLock.isHeld() && key != -1 && ::shmget(key, 0, 0) == -1 && errno == ENOENT)
        aLock.removeFile(aKeyFile);
}

// Removes the segment under the key when it was left behind; true when the key is free then. The caller holds
// the key file's lock, or has none where the file cannot be read (another account's, which it could not remove).
bool removeIfLeftBehind(key_t aKey)
{
    const int id = ::shmget(aKey, 0, 0);
    if (id == -1)
        return errno == ENOENT;
    shmid_ds status {};
    if (::shmctl(id, IPC_STAT, &status) != 0 || !isLeftBehind(status))
        return false;
    return ::shmctl(id, IPC_RMID, nullptr) == 0 || errno == EINVAL || errno == EIDRM;
}

// What a reader does after its look at a segment: one left behind goes, and its key file with it. The lock is
// tried once; a busy lock means a maker or a remover at work, which deals with the segment itself.
void dropIfLeftBehind(const QByteArray& aKeyFile, int aId)
{
    shmid_ds status {};
    if (::shmctl(aId, IPC_STAT, &status) != 0 || !isLeftBehind(status))
        return;
    const TKeyFileLock lock(aKeyFile, false, 0);
    // Looked at again by key under the lock: the segment seen may have been replaced meanwhile.
    const key_t key = keyOf(aKeyFile);
    if (lock.isHeld() && key != -1 && removeIfLeftBehind(key))
        dropUnusedKeyFile(aKeyFile, lock);
}

// The segment id of a name's key for a reader that will attach it for reading and writing, as the framework
// checks; the presence when there is none.
int findSegment(const QByteArray& aKeyFile, TSysVSegment::TPresence& aPresence)
{
    const key_t key = keyOf(aKeyFile);
    if (key == -1) {
        aPresence = errno == ENOENT ? TSysVSegment::TPresence::Missing : TSysVSegment::TPresence::Denied;
        return -1;
    }
    const int id = ::shmget(key, 0, SegmentMode);
    if (id == -1)
        aPresence = errno == ENOENT ? TSysVSegment::TPresence::Missing : TSysVSegment::TPresence::Denied;
    else
        aPresence = TSysVSegment::TPresence::Present;
    return id;
}

// What /proc tells of a running process: its state letter and when it started (seconds since the epoch, from
// its clock ticks since boot); empty when there is no such process or its start cannot be read.
struct TProcessStat
{
    char state;
    qint64 started;
};

std::optional<TProcessStat> processStat(pid_t aPid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(aPid));
    QFile system(QStringLiteral("/proc/stat"));
    if (!stat.open(QIODevice::ReadOnly) || !system.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The command name, in parentheses, may hold spaces; the fields after it start with the third, the state.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    constexpr int StartTimeField = 22 - 3;
    bool ticksOk = false;
    const qint64 ticks = fields.value(StartTimeField).toLongLong(&ticksOk);
    qint64 boot = -1;
    for (const QByteArray& entry : system.readAll().split('\n')) {
        if (entry.startsWith("btime "))
            boot = entry.mid(6).trimmed().toLongLong();
    }
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (!ticksOk || fields.first().isEmpty() || boot < 0 || ticksPerSecond <= 0)
        return std::nullopt;
    return TProcessStat {fields.first().at(0), boot + ticks / ticksPerSecond};
}

} // namespace

TSysVSegment::TSysVSegment(const QString& aName)
    : fKeyFile(keyFileOf(aName))
{
}

TSysVSegment::~TSysVSegment()
{
    release();
}

QString TSysVSegment::keyFilePath(const QString& aName)
{
    // Asks the framework for its native key alone: an object that is never attached takes no lock and makes
    // nothing.
    return QSharedMemory(aName).nativeKey();
}

TSysVSegment::TCreation TSysVSegment::create(int aSize)
{
    if (fAddress)
        return TCreation::Created;
    if (aSize <= 0)
        return TCreation::Failed;
    // A key file of another account that this one cannot read is used as the framework uses it, without a lock.
    const TKeyFileLock lock(fKeyFile, true, LockWaitMs);
    if (lock.state() != TKeyFileLock::TState::Held && lock.state() != TKeyFileLock::TState::Unreadable)
        return TCreation::Failed;
    const key_t key = keyOf(fKeyFile);
    if (key == -1)
        return TCreation::Failed;
    int id = ::shmget(key, size_t(aSize), IPC_CREAT | IPC_EXCL | SegmentMode);
    if (id == -1 && errno == EEXIST) {
        if (!removeIfLeftBehind(key))
            return TCreation::Held;
        id = ::shmget(key, size_t(aSize), IPC_CREAT | IPC_EXCL | SegmentMode);
    }
    if (id == -1) {
        const bool held = errno == EEXIST;
        dropUnusedKeyFile(fKeyFile, lock);
        return held ? TCreation::Held : TCreation::Failed;
    }
    void* const address = ::shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        ::shmctl(id, IPC_RMID, nullptr);
        dropUnusedKeyFile(fKeyFile, lock);
        return TCreation::Failed;
    }
    fId = id;
    fAddress = address;
    fSize = aSize;
    return TCreation::Created;
}

void TSysVSegment::storeInt32(int aOffset, qint32 aValue)
{
    Q_ASSERT(fAddress && aOffset >= 0 && aOffset % 4 == 0 && aOffset + 4 <= fSize);
    __atomic_store_n(reinterpret_cast<qint32*>(static_cast<char*>(fAddress) + aOffset), aValue, __ATOMIC_RELEASE);
}

void TSysVSegment::storeInt64(int aOffset, qint64 aValue)
{
    Q_ASSERT(fAddress && aOffset >= 0 && aOffset % 8 == 0 && aOffset + 8 <= fSize);
    __atomic_store_n(reinterpret_cast<qint64*>(static_cast<char*>(fAddress) + aOffset), aValue, __ATOMIC_RELEASE);
}

void TSysVSegment::release()
{
    if (!fAddress)
        return;
    // Without the lock (a stopped holder) the segment still goes; only its key file stays for the next maker.
    const TKeyFileLock lock(fKeyFile, false, LockWaitMs);
    ::shmdt(fAddress);
    ::shmctl(fId, IPC_RMID, nullptr);
    dropUnusedKeyFile(fKeyFile, lock);
    fAddress = nullptr;
    fId = -1;
    fSize = 0;
}

TSysVSegment::TPresence TSysVSegment::presence(const QString& aName)
{
    const QByteArray keyFile = keyFileOf(aName);
    TPresence presence = TPresence::Missing;
    const int id = findSegment(keyFile, presence);
    if (id != -1)
        dropIfLeftBehind(keyFile, id);
    return presence;
}

TSysVSegment::TPresence TSysVSegment::readInt64(const QString& aName, int aOffset, std::optional<qint64>& aValue)
{
    Q_ASSERT(aOffset >= 0 && aOffset % 8 == 0);
    aValue.reset();
    const QByteArray keyFile = keyFileOf(aName);
    TPresence presence = TPresence::Missing;
    const int id = findSegment(keyFile, presence);
    if (id == -1)
        return presence;
    const void* const address = ::shmat(id, nullptr, SHM_RDONLY);
    if (address == reinterpret_cast<void*>(-1))
        return errno == EACCES ? TPresence::Denied : TPresence::Missing;
    shmid_ds status {};
    if (::shmctl(id, IPC_STAT, &status) == 0 && status.shm_segsz >= size_t(aOffset) + sizeof(qint64)) {
        aValue = __atomic_load_n(reinterpret_cast<const qint64*>(static_cast<const char*>(address) + aOffset),
                                 __ATOMIC_ACQUIRE);
    }
    ::shmdt(address);
    dropIfLeftBehind(keyFile, id);
    return TPresence::Present;
}

bool TSysVSegment::isMakerRunning(pid_t aPid, qint64 aMadeAt)
{
    // A maker in a process-id namespace this one cannot see shows as 0: nothing tells it runs.
    if (aPid <= 0)
        return false;
    if (::kill(aPid, 0) != 0 && errno == ESRCH)
        return false;
    // A process that has ended but was not yet reaped by its parent holds nothing any more.
    const std::optional<TProcessStat> process = processStat(aPid);
    if (!process)
        return true;
    return process->state != 'Z' && process->state != 'X' && process->started <= aMadeAt + ClockSlackSeconds;
}
