// The options-file base: whole-file load and a save through "<file>.tmp" that replaces the file in one rename.
#include "opt_base.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

QString TOptBase::fDefaultFileName;

namespace {

// Every byte or nothing: a short write (full disk, file size limit) is a failure, not a partial file.
bool writeAll(int aFd, const QByteArray& aBytes)
{
    const char* cursor = aBytes.constData();
    qint64 left = aBytes.size();
    while (left > 0) {
        const ssize_t written = ::write(aFd, cursor, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0)
            return false;
        cursor += written;
        left -= written;
    }
    return true;
}

// The file holds secrets, so it is created for its owner only; O_EXCL refuses a file that appeared after the
// stale one was removed instead of writing through whatever it is. -1 when it cannot be created.
int createOwnerOnly(const QByteArray& aPath)
{
    int fd;
    do {
        fd = ::open(aPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Written, on disk and closed without error; the descriptor is closed on every path.
bool fillAndClose(int aFd, const QByteArray& aBytes)
{
    const bool written = writeAll(aFd, aBytes) && ::fsync(aFd) == 0;
    const bool closed = ::close(aFd) == 0;
    return written && closed;
}

// Makes the rename itself durable; the new file is already in place, so a failure here is not reported.
void syncDirectory(const QString& aDir)
{
    const int fd = ::open(QFile::encodeName(aDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// Renames aFrom to aTo unless aTo exists; never replaces anything.
bool renameNoReplace(const QByteArray& aFrom, const QByteArray& aTo)
{
    if (::renameat2(AT_FDCWD, aFrom.constData(), AT_FDCWD, aTo.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a second link cannot replace anything either.
    if (::link(aFrom.constData(), aTo.constData()) != 0)
        return false;
    ::unlink(aFrom.constData());
    return true;
}

} // namespace

TOptBase::TOptBase(const QString& aFileName)
    : fFileName(aFileName.isEmpty() ? fDefaultFileName : aFileName)
{
}

bool TOptBase::load()
{
    QMutexLocker lock(fMutex);
    QByteArray bytes;
    QFile file(fFileName);
    const QFileInfo entry(fFileName);
    bool present = !fFileName.isEmpty() && entry.isFile();
    noteNotAFile(entry);
    if (present && file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    else if (present)
        present = file.exists(); // another process may have moved it aside a moment ago
    if (!readDocument(bytes) && present)
        keepUnreadableFile();
    return true;
}

void TOptBase::noteNotAFile(const QFileInfo& aEntry)
{
    // Said once while it lasts: the options are loaded again for every status request of a window.
    static QMutex warnedLock;
    static QSet<QString> warned;
    QMutexLocker lock(&warnedLock);
    if (fFileName.isEmpty() || !aEntry.exists() || aEntry.isFile()) {
        warned.remove(fFileName);
        return;
    }
    if (warned.contains(fFileName))
        return;
    warned.insert(fFileName);
    const QString what = aEntry.isDir() ? QStringLiteral("a folder") : QStringLiteral("not a regular file");
    qDebug().noquote() << QStringLiteral("Warning! Options file %1 is %2; defaults are used.").arg(fFileName, what);
}

void TOptBase::keepUnreadableFile()
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString base = fFileName + QStringLiteral(".unreadable-") + stamp;
    const QByteArray from = QFile::encodeName(fFileName);
    for (int copy = 1; copy <= 100; ++copy) {
        const QString name = copy == 1 ? base : base + QLatin1Char('-') + QString::number(copy);
        if (renameNoReplace(from, QFile::encodeName(name))) {
            qDebug().noquote() << QStringLiteral("Warning! Options file %1 is unreadable; kept as %2; defaults are used.")
                                      .arg(fFileName, name);
            return;
        }
        if (errno == ENOENT)
            return; // another process kept it first
        if (errno != EEXIST)
            break;
    }
    qDebug().noquote() << QStringLiteral("Warning! Options file %1 is unreadable and could not be kept; defaults are used.")
                              .arg(fFileName);
}

bool TOptBase::save(bool aForce)
{
    QMutexLocker lock(fMutex);
    if (aForce || !fDeferredSave)
        return internalSave();
    fSavePending = true;
    return true;
}

bool TOptBase::internalSave()
{
    fSavePending = false;
    if (fFileName.isEmpty())
        return false;

    const QString dir = QFileInfo(fFileName).absolutePath();
    if (!QDir(dir).exists() && !QDir().mkpath(dir))
        return false;

    const QString tmpName = fFileName + QStringLiteral(".tmp");
    const QByteArray tmpPath = QFile::encodeName(tmpName);
    if (::unlink(tmpPath.constData()) != 0 && errno != ENOENT)
        return false;

    QByteArray document;
    serialize(document);

    const int fd = createOwnerOnly(tmpPath);
    if (fd < 0)
        return false;
    // From here on the temporary file is ours: it goes on every path that does not rename it into place.
    auto dropTemporary = qScopeGuard([&] { ::unlink(tmpPath.constData()); });
    if (!fillAndClose(fd, document))
        return false;
    // POSIX rename replaces the target atomically: at every moment either the old or the new file is in place.
    if (::rename(tmpPath.constData(), QFile::encodeName(fFileName).constData()) != 0)
        return false;
    dropTemporary.dismiss();
    syncDirectory(dir);
    return true;
}
