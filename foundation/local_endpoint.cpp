// TLocalEndpoint: the private folder of this user's local endpoints, the one a host service keeps for its processes,
// and warnings written once per cause.
#include "local_endpoint.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSet>

#include "global_const.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const TLocalEndpoint::FolderVariable = "QOV_LINKS_DIR";

namespace {

constexpr mode_t PrivateMode = 0700;
// A host's own folder is the own folder's name, a dash and this many random characters.
constexpr int HostFolderRandomChars = 6;
// Tries at a host's own folder that another host's sweep removed between its making and its lock.
constexpr int HostFolderTries = 3;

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

void writeRefusal(const QString& aFolder, const QString& aWhy)
{
    TLocalLinkWarnings::write(QStringLiteral("folder|%1|%2").arg(aFolder, aWhy),
                              QStringLiteral("Warning! Local endpoints cannot be kept private in %1 (%2); no local "
                                             "link is served or reached there.")
                                  .arg(aFolder, aWhy));
}

void writeKeptInstead(const QString& aFolder, const QString& aWhy, const QString& aInstead)
{
    TLocalLinkWarnings::write(QStringLiteral("instead|%1|%2|%3").arg(aFolder, aWhy, aInstead),
                              QStringLiteral("Warning! Local endpoints cannot be kept private in %1 (%2); they are "
                                             "kept in %3 instead.")
                                  .arg(aFolder, aWhy, aInstead));
}

// A folder opened without following a link: what is checked, locked and emptied is the folder itself, never what
// its name leads to by then. The lock is the one a host holds on the folder it made.
class TOpenFolder
{
public:
    explicit TOpenFolder(const QString& aPath)
        : fPath(aPath)
        , fFd(::open(QFile::encodeName(aPath).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
    {}
    // Takes over aFd, a descriptor of the folder at aPath.
    TOpenFolder(const QString& aPath, int aFd)
        : fPath(aPath)
        , fFd(aFd)
    {}
    ~TOpenFolder()
    {
        if (fFd >= 0)
            ::close(fFd);
    }
    Q_DISABLE_COPY(TOpenFolder)

    // A folder of this user's, mode 0700.
    bool isPrivate() const
    {
        struct stat entry;
        return fFd >= 0 && ::fstat(fFd, &entry) == 0 && S_ISDIR(entry.st_mode) && entry.st_uid == ::geteuid()
            && (entry.st_mode & 07777) == PrivateMode;
    }
    // A folder this user made under a umask that cut its mode is set to 0700; another user's is left alone.
    void makePrivate() const
    {
        struct stat entry;
        if (fFd >= 0 && ::fstat(fFd, &entry) == 0 && entry.st_uid == ::geteuid())
            ::fchmod(fFd, PrivateMode);
    }
    // True when another descriptor holds the folder's lock now (a live host); a lock taken to find out goes with
    // this object.
    bool isHeld() const { return fFd >= 0 && ::flock(fFd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK; }
    // Takes the lock for this object alone: at once or not at all, or, with aWait, once a short look of another
    // process at it is over.
    bool lock(bool aWait) const { return fFd >= 0 && ::flock(fFd, LOCK_EX | (aWait ? 0 : LOCK_NB)) == 0; }
    // True while the path still names this very folder.
    bool isAtPath() const
    {
        struct stat held;
        struct stat named;
        return fFd >= 0 && ::fstat(fFd, &held) == 0 && ::lstat(QFile::encodeName(fPath).constData(), &named) == 0
            && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    }
    // Removes what is not a folder inside it, then the folder itself while its path still names it (a folder that
    // holds a folder stays).
    void removeWithContent()
    {
        const int listing = fFd >= 0 ? ::openat(fFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        if (DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr) {
            while (const dirent* entry = ::readdir(entries)) {
                struct stat inside;
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0
                    && ::fstatat(fFd, entry->d_name, &inside, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(inside.st_mode))
                    ::unlinkat(fFd, entry->d_name, 0);
            }
            ::closedir(entries);
        } else if (listing >= 0) {
            ::close(listing);
        }
        if (isAtPath())
            ::rmdir(QFile::encodeName(fPath).constData());
    }
    // Gives up the descriptor, and the lock with it, to the caller.
    int release()
    {
        const int fd = fFd;
        fFd = -1;
        return fd;
    }

private:
    const QString fPath;
    int fFd;
};

// The folders beside the own folder that a host may have made, by name; whose they are is for the caller to check.
QStringList hostFolderCandidates()
{
    const QString own = TLocalEndpoint::ownFolder();
    if (own.isEmpty())
        return {};
    const QFileInfo info(own);
    const QDir parent(info.path());
    const QStringList names = parent.entryList(
        {info.fileName() + QLatin1Char('-') + QString(HostFolderRandomChars, QLatin1Char('?'))},
        QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot | QDir::CaseSensitive, QDir::Name);
    QStringList paths;
    for (const QString& name : names)
        paths.append(info.path() + QLatin1Char('/') + name);
    return paths;
}

// Makes a fresh folder for this host alone and locks it; its descriptor, holding the lock, or -1 with aWhy said.
int makeHostFolder(QString& aPath, QString& aWhy)
{
    const QString own = TLocalEndpoint::ownFolder();
    if (own.isEmpty()) {
        aWhy = QStringLiteral("no temporary folder");
        return -1;
    }
    for (int tried = 0; tried < HostFolderTries; ++tried) {
        QByteArray pattern = QFile::encodeName(own) + '-' + QByteArray(HostFolderRandomChars, 'X');
        if (!::mkdtemp(pattern.data())) {
            aWhy = QStringLiteral("cannot be created: %1").arg(qt_error_string(errno));
            return -1;
        }
        const QString made = QFile::decodeName(pattern);
        TOpenFolder folder(made);
        // The umask cut the mode it was made with.
        folder.makePrivate();
        if (!folder.isPrivate()) {
            aWhy = TLocalEndpoint::whyNotPrivate(made);
            folder.removeWithContent();
            return -1;
        }
        // Another host's sweep may have taken it for a leftover before it was locked: then another is made.
        if (folder.lock(true) && folder.isAtPath()) {
            aPath = made;
            return folder.release();
        }
    }
    aWhy = QStringLiteral("removed as soon as made");
    return -1;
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

QString TLocalEndpoint::choice(QString& aWhy)
{
    QString chosen = runtimeFolder();
    aWhy.clear();
    if (chosen.isEmpty() || !exists(chosen)) {
        chosen = ownFolder();
        if (chosen.isEmpty()) {
            chosen = qEnvironmentVariable("TMPDIR");
            aWhy = QStringLiteral("no temporary folder");
        } else {
            aWhy = createPrivate(chosen);
        }
    }
    if (aWhy.isEmpty())
        aWhy = whyNotPrivate(chosen);
    return chosen;
}

QString TLocalEndpoint::liveHostFolder()
{
    for (const QString& candidate : hostFolderCandidates()) {
        const TOpenFolder folder(candidate);
        if (folder.isPrivate() && folder.isHeld())
            return candidate;
    }
    return QString();
}

QString TLocalEndpoint::folder()
{
    const QString handed = QDir::cleanPath(qEnvironmentVariable(FolderVariable));
    if (!handed.isEmpty()) {
        // Taken as it is or not at all: a process of a host never chooses a folder of its own.
        const QString why =
            QDir::isAbsolutePath(handed) ? whyNotPrivate(handed) : QStringLiteral("not an absolute path");
        if (why.isEmpty())
            return handed;
        writeRefusal(handed, why);
        return QString();
    }
    QString why;
    const QString chosen = choice(why);
    if (why.isEmpty())
        return chosen;
    const QString host = liveHostFolder();
    if (!host.isEmpty()) {
        TLocalLinkWarnings::write(QStringLiteral("host|%1|%2|%3").arg(chosen, why, host),
                                  QStringLiteral("Warning! Local endpoints cannot be kept private in %1 (%2); the "
                                                 "folder of a host, %3, is used instead.")
                                      .arg(chosen, why, host));
        return host;
    }
    writeRefusal(chosen, why);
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

THostLinkFolder::THostLinkFolder()
{
    removeLeftovers();
    QString why;
    fPath = TLocalEndpoint::choice(why);
    if (!why.isEmpty()) {
        QString made;
        QString failure;
        fLock = makeHostFolder(made, failure);
        if (fLock >= 0) {
            writeKeptInstead(fPath, why, made);
            fPath = made;
        } else {
            TLocalLinkWarnings::write(QStringLiteral("none|%1|%2|%3").arg(fPath, why, failure),
                                      QStringLiteral("Warning! Local endpoints cannot be kept private in %1 (%2), "
                                                     "nor in a folder of their own (%3); no local link is served "
                                                     "or reached there.")
                                          .arg(fPath, why, failure));
        }
    }
    if (fPath.isEmpty())
        qunsetenv(TLocalEndpoint::FolderVariable);
    else
        qputenv(TLocalEndpoint::FolderVariable, QFile::encodeName(fPath));
}

THostLinkFolder::~THostLinkFolder()
{
    if (fLock >= 0)
        TOpenFolder(fPath, fLock).removeWithContent();
}

void THostLinkFolder::removeLeftovers()
{
    for (const QString& candidate : hostFolderCandidates()) {
        TOpenFolder folder(candidate);
        // A live host holds its folder's lock for as long as it runs.
        if (folder.isPrivate() && folder.lock(false))
            folder.removeWithContent();
    }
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
