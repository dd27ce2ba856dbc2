// TChildProcessBase: starting, watching and ending one child process.
#include "process_utils_base.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include "stoppable_thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

const char* const TChildProcessBase::ReadyNoticeVariable = "QOV_READY_NOTICE_FD";

namespace {

// How long the child's end may take to be collected once the system has said that it ended.
constexpr int CollectMs = 5000;

// The ready-notice descriptor this process was handed by its parent; -1 when none, or once announced.
std::atomic<int> sReadyNotice {-1};

// The first byte of a notice: ready, or not ready followed by the cause in UTF-8 up to the pipe's end.
constexpr char NoticeReady = 1;
constexpr char NoticeNotReady = 2;
// How long the rest of a cause may take to arrive once its first byte has.
constexpr int CauseReadMs = 1000;

void writeAll(int aFd, const char* aData, size_t aCount)
{
    while (aCount > 0) {
        const ssize_t written = ::write(aFd, aData, aCount);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        aData += written;
        aCount -= static_cast<size_t>(written);
    }
}

int openProcessDescriptor(qint64 aPid)
{
#ifdef SYS_pidfd_open
    // Until the child is collected (only this object's own waits collect it) its id stays its own.
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(aPid), 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    Q_UNUSED(aPid)
#endif
    return -1;
}

void closeDescriptor(int& aFd)
{
    if (aFd >= 0)
        ::close(aFd);
    aFd = -1;
}

} // namespace

TChildProcessBase::TChildProcessBase() = default;

TChildProcessBase::~TChildProcessBase()
{
    stop();
    closeDescriptors();
}

void TChildProcessBase::closeDescriptors()
{
    closeDescriptor(fPidFd);
    closeDescriptor(fNoticeRead);
    closeDescriptor(fNoticeWrite);
}

QString TChildProcessBase::ownProgram()
{
    return QCoreApplication::applicationFilePath();
}

void TChildProcessBase::expectReadyNotice()
{
    if (fProcess || fNoticeRead >= 0)
        return;
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return;
    fNoticeRead = ends[0];
    fNoticeWrite = ends[1];
}

bool TChildProcessBase::start(const QString& aProgram, const QStringList& aArguments, int aStartTimeoutMs)
{
    if (fProcess)
        return false;
    fProcess = makeProcess(fNoticeWrite);
    fProcess->setProcessChannelMode(QProcess::ForwardedChannels);
    if (fNoticeWrite >= 0) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(ReadyNoticeVariable), QString::number(fNoticeWrite));
        fProcess->setProcessEnvironment(environment);
    }
    fProcess->start(aProgram, aArguments, QIODevice::ReadWrite);
    const bool started = fProcess->waitForStarted(aStartTimeoutMs);
    // The child holds its end now: the pipe ends when the child does.
    closeDescriptor(fNoticeWrite);
    if (started) {
        fPidFd = openProcessDescriptor(fProcess->processId());
        return true;
    }
    // A start that is merely slow must not leave a child nobody watches.
    stop();
    return false;
}

bool TChildProcessBase::startRole(const QStringList& aArguments, int aStartTimeoutMs)
{
    return start(ownProgram(), aArguments, aStartTimeoutMs);
}

bool TChildProcessBase::isRunning() const
{
    return fProcess && fProcess->state() != QProcess::NotRunning;
}

qint64 TChildProcessBase::processId() const
{
    return fProcess ? fProcess->processId() : 0;
}

bool TChildProcessBase::waitFinished(int aTimeoutMs)
{
    if (!isRunning())
        return true;
    return fProcess->waitForFinished(aTimeoutMs) || !isRunning();
}

bool TChildProcessBase::waitFinished(int aTimeoutMs, TStopSignal& aStop)
{
    QDeadlineTimer deadline(QDeadlineTimer::Forever);
    if (aTimeoutMs >= 0)
        deadline.setRemainingTime(aTimeoutMs);
    while (isRunning()) {
        if (aStop.isRequested() || deadline.hasExpired())
            return false;
        if (fPidFd >= 0) {
            // One wait for the child's end, a stop, a wake or the time.
            if (!aStop.waitReadable(fPidFd, deadline))
                return !isRunning();
            fProcess->waitForFinished(CollectMs);
            continue;
        }
        // Without a process descriptor the child's end wakes the wait; a stop is looked at between slices.
        const qint64 left = deadline.isForever() ? StopCheckMs : deadline.remainingTime();
        fProcess->waitForFinished(static_cast<int>(qBound<qint64>(1, left, StopCheckMs)));
    }
    return true;
}

TChildProcessBase::TReadiness TChildProcessBase::waitReady(int aTimeoutMs, TStopSignal& aStop)
{
    const QDeadlineTimer deadline(qMax(aTimeoutMs, 0));
    for (;;) {
        if (aStop.isRequested())
            return TReadiness::Stopped;
        if (!isRunning())
            return TReadiness::Ended;
        if (deadline.hasExpired())
            return TReadiness::TimeUp;
        if (fNoticeRead < 0) {
            // Nothing to hear from: the whole time is waited (a stop or the child's end cut it short).
            waitFinished(static_cast<int>(qMax<qint64>(deadline.remainingTime(), 0)), aStop);
            continue;
        }
        if (!aStop.waitReadable(fNoticeRead, deadline))
            continue;
        char notice = 0;
        const ssize_t got = ::read(fNoticeRead, &notice, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got == 1 && notice == NoticeNotReady) {
            fNotReadyCause = readCause(aStop);
            closeDescriptor(fNoticeRead);
            return TReadiness::NotReady;
        }
        // Heard once; the end of the pipe (a child that ended or let go of it) says nothing more.
        closeDescriptor(fNoticeRead);
        return got == 1 ? TReadiness::Ready : TReadiness::Ended;
    }
}

QString TChildProcessBase::readCause(TStopSignal& aStop)
{
    // The child writes the cause whole and closes its end; one that stalls is cut short, never waited for long.
    QByteArray cause;
    const QDeadlineTimer deadline(CauseReadMs);
    while (cause.size() < MaxCauseBytes && !deadline.hasExpired() && !aStop.isRequested()) {
        if (!aStop.waitReadable(fNoticeRead, deadline))
            continue;
        char bytes[256];
        const ssize_t got = ::read(fNoticeRead, bytes, sizeof bytes);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            break;
        cause.append(bytes, static_cast<int>(got));
    }
    return QString::fromUtf8(cause.left(MaxCauseBytes));
}

void TChildProcessBase::stop(int aKillDelayMs)
{
    if (!isRunning())
        return;
    fProcess->terminate();
    if (waitFinished(aKillDelayMs))
        return;
    fProcess->kill();
    // A killed child ends at once; the wait only collects it.
    fProcess->waitForFinished(-1);
}

void TChildProcessBase::takeReadyNotice()
{
    const QByteArray value = qgetenv(ReadyNoticeVariable);
    if (value.isNull())
        return;
    qunsetenv(ReadyNoticeVariable);
    bool ok = false;
    const int fd = value.toInt(&ok);
    if (!ok || fd <= STDERR_FILENO)
        return;
    // Only a pipe handed down without close-on-exec is the parent's: anything else is left alone.
    struct stat info = {};
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) || ::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode))
        return;
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    sReadyNotice = fd;
}

void TChildProcessBase::announceReady()
{
    const int fd = sReadyNotice.exchange(-1);
    if (fd < 0)
        return;
    writeAll(fd, &NoticeReady, 1);
    ::close(fd);
}

bool TChildProcessBase::announceNotReady(const QString& aCause)
{
    const int fd = sReadyNotice.exchange(-1);
    if (fd < 0)
        return false;
    const QByteArray notice = QByteArray(1, NoticeNotReady) + aCause.toUtf8().left(MaxCauseBytes);
    writeAll(fd, notice.constData(), static_cast<size_t>(notice.size()));
    ::close(fd);
    return true;
}
