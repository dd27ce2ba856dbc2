// Another local user, played for real: the test program re-run under a uid of its own, at a local endpoint.
#include "stranger_peer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qovtest {

namespace {

// When this is argv[1], the test binary acts as the stranger instead of running its tests (see
// isStrangerCall and runStranger).
const char* const StrangerOption = "--qov-stranger";
// Limits both the start of setpriv and each wait for an expected report line.
constexpr int StartTimeoutMs = 10000;
// A stranger nobody ends goes by itself.
constexpr unsigned LifetimeSeconds = 300;
// How long a stranger that connected waits for the far end to do anything.
constexpr int ConnectedWaitMs = 10000;
// How often a squatter looks for new processes: far sooner than a started process gets to listen.
constexpr int SquatScanMs = 2;
// Put before each -ipc value the squatter sees to form the endpoint name it binds.
const char* const SquatPrefix = "qov_ipc_";

// Every report is a single line flushed at once. Standard output is a pipe to the test and would
// otherwise be block-buffered, so awaitLine would not see the line in time.
void say(const char* aLine)
{
    std::printf("%s\n", aLine);
    std::fflush(stdout);
}

// Bytes are reported as lower-case hex, e.g. "AB\n" gives "got 41420a"; received() decodes these
// lines back.
void sayBytes(const char* aBytes, ssize_t aCount)
{
    std::printf("got ");
    for (ssize_t i = 0; i < aCount; ++i)
        std::printf("%02x", static_cast<unsigned char>(aBytes[i]));
    std::printf("\n");
    std::fflush(stdout);
}

bool fillAddress(sockaddr_un& aAddress, const char* aPath)
{
    aAddress.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path exactly sizeof sun_path characters
    // long is refused too.
    if (std::strlen(aPath) >= sizeof aAddress.sun_path)
        return false;
    std::strcpy(aAddress.sun_path, aPath);
    return true;
}

// The test ends the stranger by closing its standard input (or by going away).
bool testGone(const pollfd& aInput)
{
    if (!(aInput.revents & (POLLIN | POLLHUP | POLLERR)))
        return false;
    char byte;
    // Readiness alone does not mean the test went: end of file or a read error does, while a stray
    // byte is consumed and ignored.
    return ::read(STDIN_FILENO, &byte, 1) <= 0;
}

// Reports every byte that arrives on aLink until it ends ("end"), the wait runs out ("silent") or the test goes.
// False when the test went.
bool follow(int aLink, int aWaitMs)
{
    // With a negative aWaitMs the deadline is never consulted and poll waits without limit.
    const QDeadlineTimer deadline(aWaitMs);
    for (;;) {
        pollfd fds[2] = {{aLink, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // The remaining time is recomputed on each pass, so arriving bytes do not restart the
        // wait: aWaitMs bounds the whole exchange.
        const int wait = aWaitMs < 0 ? -1 : static_cast<int>(deadline.remainingTime());
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            say("silent");
            return true;
        }
        // The test's end is checked before the link, so a closed standard input ends following
        // even while data is pending.
        if (testGone(fds[1]))
            return false;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buffer[4096];
        const ssize_t got = ::read(aLink, buffer, sizeof buffer);
        if (got > 0) {
            sayBytes(buffer, got);
            continue;
        }
        // A zero read (the far end closed) and a read error both end the link with "end".
        say("end");
        return true;
    }
}

int listenAt(const char* aPath)
{
    sockaddr_un address {};
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 || !fillAddress(address, aPath)
        || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(server, 16) != 0) {
        // strerrorname_np (glibc) gives the errno symbol, such as EADDRINUSE, which the test
        // compares as text.
        std::printf("error %s\n", strerrorname_np(errno));
        std::fflush(stdout);
        return 1;
    }
    say("listening");
    for (;;) {
        pollfd fds[2] = {{server, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (testGone(fds[1]))
            return 0;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int link = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (link < 0)
            continue;
        say("accepted");
        // Connections are served one at a time. While one link is followed, later clients wait in
        // the backlog of 16 until it ends.
        const bool goOn = follow(link, -1);
        ::close(link);
        if (!goOn)
            return 0;
    }
}

// A listening socket at aPath, or -1 with errno set.
int bindAt(const char* aPath)
{
    sockaddr_un address {};
    // Non-blocking, so accept4 in serve() cannot hang when a pending connection disappears before
    // it is accepted.
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (server < 0)
        return -1;
    if (!fillAddress(address, aPath)) {
        ::close(server);
        errno = ENAMETOOLONG;
        return -1;
    }
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(server, 16) != 0) {
        // errno is saved because close() may overwrite it, and callers print it.
        const int error = errno;
        ::close(server);
        errno = error;
        return -1;
    }
    return server;
}

// Returns empty text when the file cannot be opened, e.g. when the process has already gone.
std::string readWhole(const std::string& aPath)
{
    std::string text;
    const int file = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(file, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    ::close(file);
    return text;
}

// The squatter: every name it learns is bound in every folder it was given, and whatever connects is followed.
class Squatter
{
public:
    Squatter(pid_t aRoot, std::vector<std::string> aFolders)
        : fRoot(aRoot)
        , fFolders(std::move(aFolders))
    {
    }

    void take(const std::string& aName)
    {
        // A name is tried only once, even when every bind of it was denied.
        if (!fNames.insert(aName).second)
            return;
        for (const std::string& folder : fFolders) {
            const std::string path = folder + "/" + aName;
            const int server = bindAt(path.c_str());
            if (server < 0) {
                // Reported as "denied <path> <errno name>"; denied() and bound() strip the leading
                // word.
                std::printf("denied %s %s\n", path.c_str(), strerrorname_np(errno));
            } else {
                fListeners.insert(server);
                std::printf("bound %s\n", path.c_str());
            }
            std::fflush(stdout);
        }
    }

    // Looks once at every process: a new one below the root that shows "-ipc" has its name taken.
    void scan()
    {
        DIR* proc = ::opendir("/proc");
        if (!proc)
            return;
        while (const dirent* entry = ::readdir(proc)) {
            char* end = nullptr;
            // Only entries named by a whole positive decimal number are processes; names like
            // "self" fail the *end test.
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (pid <= 0 || *end != '\0' || fDone.count(pid) || !isBelowRoot(pid))
                continue;
            // Its command line is the parent's until it runs the program: it is looked at again next time.
            const std::string line = readWhole("/proc/" + std::string(entry->d_name) + "/cmdline");
            // The command line is NUL-separated, e.g. "prog\0-ipc\0abc\0" splits into prog, -ipc
            // and abc. The loop stops at the end of the text, so the final NUL adds no empty
            // argument.
            std::vector<std::string> arguments;
            for (size_t at = 0; at < line.size();) {
                const size_t stop = line.find('\0', at);
                arguments.push_back(line.substr(at, stop == std::string::npos ? std::string::npos : stop - at));
                at = stop == std::string::npos ? line.size() : stop + 1;
            }
            // A trailing -ipc with no value is ignored. A process without -ipc is never marked
            // done, so it is read again on every scan.
            for (size_t i = 0; i + 1 < arguments.size(); ++i) {
                if (arguments[i] == "-ipc") {
                    take(SquatPrefix + arguments[i + 1]);
                    fDone.insert(pid);
                }
            }
        }
        ::closedir(proc);
    }

    // Follows the listeners and the links for one scan's time; false when the test went.
    bool serve()
    {
        // Standard input sits at index 0, so listeners and links start at 1. The list is rebuilt
        // on each call because take() and accept4 add descriptors.
        std::vector<pollfd> fds {{STDIN_FILENO, POLLIN, 0}};
        for (const int server : fListeners)
            fds.push_back({server, POLLIN, 0});
        for (const int link : fLinks)
            fds.push_back({link, POLLIN, 0});
        // The short timeout returns control to squat() for the next scan. A timeout or a poll
        // error counts as "go on".
        if (::poll(fds.data(), fds.size(), SquatScanMs) <= 0)
            return true;
        if (testGone(fds[0]))
            return false;
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const int fd = fds[i].fd;
            // On a listener, readiness means a pending connection; on a link, it means data or a
            // close.
            if (fListeners.count(fd)) {
                const int link = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (link >= 0) {
                    fLinks.insert(link);
                    say("accepted");
                }
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                sayBytes(buffer, got);
            } else if (got == 0 || errno != EAGAIN) {
                say("end");
                ::close(fd);
                fLinks.erase(fd);
            }
        }
        return true;
    }

private:
    // Climbs parent links from aPid, at most 64 steps, until it meets fRoot (aPid itself may be
    // the root). Reaching pid 1 or 0, or an unreadable stat, means "not below".
    bool isBelowRoot(long aPid)
    {
        long pid = aPid;
        for (int depth = 0; depth < 64 && pid > 1; ++depth) {
            if (pid == fRoot)
                return true;
            auto known = fParents.find(pid);
            if (known == fParents.end()) {
                // "pid (name) state ppid ...": the name may hold anything, so the fields start after its last ')'.
                const std::string stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
                const size_t close = stat.rfind(')');
                long parent = 0;
                // After the last ')' come the state letter and then the parent pid. For "123 (a)
                // b) S 45 ..." rfind finds the second ')', %*c skips S, and parent becomes 45.
                if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %*c %ld", &parent) != 1)
                    return false;
                // Parents are cached per pid, so each stat file is read at most once.
                known = fParents.emplace(pid, parent).first;
            }
            pid = known->second;
        }
        return false;
    }

    const long fRoot;
    const std::vector<std::string> fFolders;
    // Every name already tried, whatever the outcome.
    std::set<std::string> fNames;
    // Processes whose -ipc value has been taken; they are skipped on later scans.
    std::set<long> fDone;
    std::map<long, long> fParents;
    std::set<int> fListeners;
    std::set<int> fLinks;
};

// argv[1] is StrangerOption and argv[2] is "squat". "squat 100 2 /a /b n1" gives root 100, folders
// /a and /b, and name n1. runStranger has already checked argc >= 5.
int squat(int argc, char** argv)
{
    // squat <root> <folder count> <folder>... <name>...
    const pid_t root = static_cast<pid_t>(std::atol(argv[3]));
    const int folderCount = std::atoi(argv[4]);
    if (folderCount < 0 || 5 + folderCount > argc)
        return 2;
    Squatter squatter(root, std::vector<std::string>(argv + 5, argv + 5 + folderCount));
    for (int i = 5 + folderCount; i < argc; ++i)
        squatter.take(argv[i]);
    // "watching" follows the first binds, so Stranger::squat returns only after the given names
    // have been tried.
    say("watching");
    do
        squatter.scan();
    while (squatter.serve());
    return 0;
}

int makeFolder(const char* aPath, const char* aMode)
{
    // aMode is octal text, e.g. "700" gives 0700. The chmod after mkdir sets the mode exactly,
    // because mkdir's mode is reduced by the umask.
    const mode_t mode = static_cast<mode_t>(std::strtoul(aMode, nullptr, 8));
    if (::mkdir(aPath, mode) != 0 || ::chmod(aPath, mode) != 0) {
        std::printf("error %s\n", strerrorname_np(errno));
        std::fflush(stdout);
        return 1;
    }
    say("made");
    return 0;
}

int connectTo(const char* aPath, const char* aHex)
{
    sockaddr_un address {};
    const int link = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (link < 0 || !fillAddress(address, aPath)
        || ::connect(link, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::printf("refused %s\n", strerrorname_np(errno));
        std::fflush(stdout);
        // A refusal still exits with 0: the outcome travels in the report, not in the exit code.
        return 0;
    }
    say("connected");
    // Empty hex text sends nothing and goes straight to following the link.
    const QByteArray bytes = QByteArray::fromHex(aHex);
    if (!bytes.isEmpty() && ::write(link, bytes.constData(), static_cast<size_t>(bytes.size())) != bytes.size())
        say("unsent");
    follow(link, ConnectedWaitMs);
    ::close(link);
    return 0;
}

} // namespace

Stranger::Stranger(uint aUid)
    : fUid(aUid != 0 ? aUid : 200000 + QRandomGenerator::global()->bounded(100000u))
{
    // Only standard output carries the report; the stranger's standard error goes straight to the
    // test's.
    fProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

Stranger::~Stranger()
{
    if (fProcess.state() == QProcess::NotRunning)
        return;
    // Closing the write channel gives the stranger end of file on its standard input, which
    // testGone treats as the test leaving. A stranger still running after 3 s is killed.
    fProcess.closeWriteChannel();
    if (!fProcess.waitForFinished(3000)) {
        fProcess.kill();
        fProcess.waitForFinished(3000);
    }
}

QString Stranger::unavailableReason()
{
    if (::geteuid() != 0)
        return QStringLiteral("playing another user needs root");
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        return QStringLiteral("setpriv (util-linux) is missing");
    return QString();
}

bool Stranger::openSharedFolder()
{
    // 01777 is world-writable with the sticky bit, so others may create entries but not remove
    // ones they do not own.
    if (::chmod(QFile::encodeName(QDir::tempPath()).constData(), 01777) != 0)
        return false;
    // Each folder above it, up to but not including the root, gains search permission for others
    // if it lacks it, so other users can reach the temporary folder.
    for (QDir above(QDir::tempPath()); above.cdUp() && !above.isRoot();) {
        struct stat entry {};
        const QByteArray path = QFile::encodeName(above.path());
        if (::stat(path.constData(), &entry) == 0 && !(entry.st_mode & S_IXOTH)
            && ::chmod(path.constData(), (entry.st_mode & 07777) | S_IXOTH) != 0)
            return false;
    }
    return true;
}

QString Stranger::sharedPath(const QString& aName)
{
    // cleanPath drops a trailing or doubled separator, so the result matches the paths the
    // stranger reports.
    return QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + aName;
}

bool Stranger::start(const QStringList& aArguments)
{
    const QString id = QString::number(fUid);
    // setpriv sets the real and effective uid and gid to the same number and clears the
    // supplementary groups, then runs this test binary in stranger mode.
    fProcess.start(QStringLiteral("setpriv"),
                   QStringList {QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id,
                                QStringLiteral("--clear-groups"), QStringLiteral("--"),
                                QCoreApplication::applicationFilePath(), QString::fromLatin1(StrangerOption)}
                       + aArguments);
    // True once the process has started; anything it reports is awaited separately.
    return fProcess.waitForStarted(StartTimeoutMs);
}

bool Stranger::listen(const QString& aPath)
{
    return start({QStringLiteral("listen"), aPath}) && awaitLine(QStringLiteral("listening"));
}

bool Stranger::squat(qint64 aRoot, const QStringList& aFolders, const QStringList& aNames)
{
    const QStringList arguments = QStringList {QStringLiteral("squat"), QString::number(aRoot),
                                               QString::number(aFolders.size())}
                                  + aFolders + aNames;
    return start(arguments) && awaitLine(QStringLiteral("watching"));
}

bool Stranger::awaitLine(const QString& aLine)
{
    // Polls in slices of at most 100 ms. Lines are kept in fLines, so a line reported before this
    // call also counts.
    const QDeadlineTimer deadline(StartTimeoutMs);
    while (!deadline.hasExpired()) {
        readReport();
        if (fLines.contains(aLine))
            return true;
        if (fProcess.state() == QProcess::NotRunning)
            return false;
        fProcess.waitForReadyRead(static_cast<int>(qMin<qint64>(100, deadline.remainingTime())));
    }
    return false;
}

bool Stranger::makeFolder(const QString& aPath, uint aMode)
{
    // The mode is passed as octal text, matching the base-8 parse on the stranger's side.
    return start({QStringLiteral("mkdir"), aPath, QString::number(aMode, 8)}) && awaitLine(QStringLiteral("made"));
}

void Stranger::connectTo(const QString& aPath, const QByteArray& aBytes)
{
    // Does not wait; the caller checks connected() or refused() later.
    start({QStringLiteral("connect"), aPath, QString::fromLatin1(aBytes.toHex())});
}

void Stranger::readReport()
{
    // A zero wait lets QProcess pull pending pipe data without an event loop. Only complete lines
    // are taken; a partial line stays buffered until its end arrives.
    fProcess.waitForReadyRead(0);
    while (fProcess.canReadLine())
        fLines.append(QString::fromLatin1(fProcess.readLine()).trimmed());
}

int Stranger::linksAccepted()
{
    readReport();
    // Counts every "accepted" since the start, across all links.
    return fLines.count(QStringLiteral("accepted"));
}

int Stranger::linksEnded()
{
    readReport();
    return fLines.count(QStringLiteral("end"));
}

bool Stranger::connected()
{
    readReport();
    return fLines.contains(QStringLiteral("connected"));
}

QString Stranger::refused()
{
    // Only the first refusal counts; value(0) yields an empty string while there is none.
    return linesAfter(QStringLiteral("refused ")).value(0);
}

QStringList Stranger::bound()
{
    return linesAfter(QStringLiteral("bound "));
}

QStringList Stranger::denied()
{
    return linesAfter(QStringLiteral("denied "));
}

QStringList Stranger::linesAfter(const QString& aStart)
{
    readReport();
    QStringList found;
    for (const QString& line : qAsConst(fLines)) {
        if (line.startsWith(aStart))
            found.append(line.mid(aStart.size()));
    }
    return found;
}

QByteArray Stranger::received()
{
    QByteArray bytes;
    // Concatenates every "got" line in the order reported, across all links.
    for (const QString& hex : linesAfter(QStringLiteral("got ")))
        bytes += QByteArray::fromHex(hex.toLatin1());
    return bytes;
}

QString Stranger::report()
{
    readReport();
    return QStringLiteral("stranger uid %1 reported: %2").arg(fUid).arg(fLines.join(QStringLiteral(" | ")));
}

bool isStrangerCall(int argc, char** argv)
{
    return argc >= 2 && std::strcmp(argv[1], StrangerOption) == 0;
}

int runStranger(int argc, char** argv)
{
    ::alarm(LifetimeSeconds);
    // A link that the far end closed before the stranger wrote is reported like any other end, not a silent death.
    ::signal(SIGPIPE, SIG_IGN);
    // Dispatches on argv[2]. An unknown word or too few arguments gives exit code 2.
    if (argc >= 4 && std::strcmp(argv[2], "listen") == 0)
        return listenAt(argv[3]);
    if (argc >= 5 && std::strcmp(argv[2], "connect") == 0)
        return connectTo(argv[3], argv[4]);
    if (argc >= 5 && std::strcmp(argv[2], "mkdir") == 0)
        return makeFolder(argv[3], argv[4]);
    if (argc >= 5 && std::strcmp(argv[2], "squat") == 0)
        return squat(argc, argv);
    return 2;
}

} // namespace qovtest
