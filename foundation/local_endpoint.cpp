// TLocalEndpoint: the private folder of this user's local endpoints, and warnings written once per cause.
#include "local_endpoint.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSet>

#include "global_const.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t PrivateMode = 0700;

QString runtimeFolder()
{
    const QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // A relative folder would name a different place for each working directory, so roles would not meet.
    return QDir::isAbsolutePath(folder) ? QDir::cleanPath(folder) : QString();
}

bool exists(const QString& aPath)
{
    struct stat entry;
    return ::lstat(QFile::encodeName(aPath).constData(), &entry) == 0 || errno != ENOENT;
}

// Makes aFolder with mode 0700 whatever the umask; empty on success or when someone else made it first (the checks
// that follow judge it), otherwise why it could not be made.
QString createPrivate(const QString& aFolder)
{
    const QByteArray path = QFile::encodeName(aFolder);
    if (::mkdir(path.constData(), PrivateMode) != 0)
        return errno == EEXIST ? QString() : QStringLiteral("cannot be created: %1").arg(qt_error_string(errno));
    // Set through a descriptor of the folder itself, so that a name swapped in meanwhile is never followed.
    const int folder = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder >= 0) {
        struct stat entry;
        if (::fstat(folder, &entry) == 0 && entry.st_uid == ::geteuid())
            ::fchmod(folder, PrivateMode);
        ::close(folder);
    }
    return QString();
}

} // namespace

QString TLocalEndpoint::whyNotPrivate(const QString& aFolder)
{
    struct stat entry;
    if (::lstat(QFile::encodeName(aFolder).constData(), &entry) != 0)
        return QStringLiteral("cannot be reached: %1").arg(qt_error_string(errno));
    if (S_ISLNK(entry.st_mode))
        return QStringLiteral("a link");
    if (!S_ISDIR(entry.st_mode))
        return QStringLiteral("not a folder");
    if (entry.st_uid != ::geteuid())
        return QStringLiteral("owned by uid %1").arg(entry.st_uid);
    const mode_t mode = entry.st_mode & 07777;
    if (mode != PrivateMode)
        return QStringLiteral("mode %1").arg(mode, 4, 8, QLatin1Char('0'));
    return QString();
}

QString TLocalEndpoint::ownFolder()
{
    // The framework gives the temporary folder's canonical path, and nothing when that folder does not exist; then
    // it is named as the environment names it, so that a refusal says where.
    QString temporary = QDir::tempPath();
    if (temporary.isEmpty()) {
        const QString named = qEnvironmentVariable("TMPDIR");
        if (!QDir::isAbsolutePath(named))
            return QString();
        temporary = QDir::cleanPath(named);
    }
    return temporary + QLatin1Char('/') + GlobalConst::VerAbbr.toLower() + QStringLiteral("-links-")
        + QString::number(::geteuid());
}

QString TLocalEndpoint::folder()
{
    QString chosen = runtimeFolder();
    QString why;
    if (chosen.isEmpty() || !exists(chosen)) {
        chosen = ownFolder();
        if (chosen.isEmpty()) {
            chosen = qEnvironmentVariable("TMPDIR");
            why = QStringLiteral("no temporary folder");
        } else {
            why = createPrivate(chosen);
        }
    }
    if (why.isEmpty())
        why = whyNotPrivate(chosen);
    if (why.isEmpty())
        return chosen;
    TLocalLinkWarnings::write(QStringLiteral("folder|%1|%2").arg(chosen, why),
                              QStringLiteral("Warning! Local endpoints cannot be kept private in %1 (%2); no local "
                                             "link is served or reached there.")
                                  .arg(chosen, why));
    return QString();
}

QString TLocalEndpoint::path(const QString& aName)
{
    if (QDir::isAbsolutePath(aName))
        return aName;
    if (aName.isEmpty())
        return QString();
    if (aName.contains(QLatin1Char('/'))) {
        TLocalLinkWarnings::write(QStringLiteral("name|%1").arg(aName),
                                  QStringLiteral("Warning! \"%1\" is no local endpoint name.").arg(aName));
        return QString();
    }
    const QString place = folder();
    return place.isEmpty() ? QString() : place + QLatin1Char('/') + aName;
}

void TLocalLinkWarnings::write(const QString& aCause, const QString& aLine)
{
    // Never destroyed: a link's thread may still have something to say while the process ends.
    static QBasicMutex lock;
    static auto* const written = new QSet<QString>;
    {
        const QMutexLocker locked(&lock);
        if (written->contains(aCause) || written->size() >= MaxCauses)
            return;
        written->insert(aCause);
    }
    qWarning().noquote() << aLine;
}
