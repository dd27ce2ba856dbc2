// A stranger at a work process's endpoint: the test's side (start, report) and the stranger's own (plain system calls).
#include "work_stranger.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qovtest {

namespace {

// On the stranger's command line this option is followed by the test's pid, whose children the
// stranger searches.
const char* const StrangerOption = "--qov-work-stranger";
const char* const HoldName = "/qov-test-hold-first-work";
const char* const EndpointPrefix = "/qov_ipc_";
constexpr int StartTimeoutMs = 10000;
// How often the stranger looks through /proc, and how long a held work call waits for its endpoint.
constexpr int WatchStepMs = 2;
constexpr int HoldLimitMs = 20000;
// A stranger nobody ends goes by itself.
constexpr int LifetimeMs = 300000;

std::string temporaryFolder()
{
    const char* folder = std::getenv("TMPDIR");
    return folder && *folder ? folder : "/tmp";
}

// The command line of a process, one entry per argument; empty when it cannot be read.
std::vector<std::string> commandLine(const std::string& aProcDir)
{
    std::vector<std::string> arguments;
    // Read byte by byte, so each NUL closes one argument and no empty trailing entry appears; any
    // bytes after the last NUL are dropped.
    FILE* file = std::fopen((aProcDir + "/cmdline").c_str(), "rb");
    if (!file)
        return arguments;
    std::string current;
    int c = 0;
    while ((c = std::fgetc(file)) != EOF) {
        if (c == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(c));
        }
    }
    std::fclose(file);
    return arguments;
}

// The "-ipc" id of a work call's command line; empty for any other.
std::string workId(const std::vector<std::string>& aArguments)
{
    bool work = false;
    std::string id;
    for (size_t i = 0; i < aArguments.size(); ++i) {
        if (aArguments[i] == "-work")
            work = true;
        else if (aArguments[i] == "-ipc" && i + 1 < aArguments.size())
            id = aArguments[i + 1];
    }
    return work ? id : std::string();
}

// The parent process id of a process; 0 when it cannot be read.
long parentOf(const std::string& aProcDir)
{
    FILE* file = std::fopen((aProcDir + "/stat").c_str(), "r");
    if (!file)
        return 0;
    char line[1024] = {};
    // Reads at most 1023 bytes, so the zeroed buffer always stays NUL-terminated for strrchr and
    // sscanf.
    const size_t got = std::fread(line, 1, sizeof line - 1, file);
    std::fclose(file);
    // "pid (name) state ppid ...": the name may hold anything, so the fields count from its last parenthesis.
    const char* end = std::strrchr(line, ')');
    long parent = 0;
    // For "12 (a) b) S 45 ...", strrchr finds the last ')', the scan skips the state 'S' and reads
    // 45.
    if (got > 0 && end && std::sscanf(end + 1, " %*c %ld", &parent) == 1)
        return parent;
    return 0;
}

// The work call among aParent's children: the machine may run other tests' work processes too.
std::string findWorkCall(long aParent)
{
    std::string found;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (dirent* entry = ::readdir(proc)) {
        // Only the numeric entries of /proc are processes.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        if (parentOf(dir) != aParent)
            continue;
        found = workId(commandLine(dir));
        // Takes the first matching child in readdir order, which follows no particular sequence.
        if (!found.empty())
            break;
    }
    ::closedir(proc);
    return found;
}

void say(const std::string& aLine)
{
    std::printf("%s\n", aLine.c_str());
    // Flushed after every line because stdout is a pipe to the test, which would otherwise see
    // nothing until the buffer filled.
    std::fflush(stdout);
}

int strangerMain(long aParent)
{
    // This is the line that start() waits for.
    say("watching");
    const QDeadlineTimer lifetime(LifetimeMs);
    std::string id;
    // Rescans every 2 ms; if no work child appears before the lifetime ends, the exit code is 1.
    while ((id = findWorkCall(aParent)).empty()) {
        if (lifetime.hasExpired())
            return 1;
        ::usleep(WatchStepMs * 1000);
    }
    const std::string path = temporaryFolder() + EndpointPrefix + id;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The path and its terminating NUL must fit in sun_path, which the strcpy below relies on.
    if (server < 0 || path.size() >= sizeof address.sun_path) {
        say("error socket");
        return 1;
    }
    std::strcpy(address.sun_path, path.c_str());
    // bind fails when the name is already taken; the test then sees an "error" line and never a
    // "bound" line.
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(server, 16) != 0) {
        say(std::string("error ") + std::strerror(errno));
        return 1;
    }
    // takenId() extracts the id from this line.
    say("bound " + id);

    // The listener, standard input (its end is the test's), and every link accepted.
    std::vector<pollfd> fds {{server, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    while (!lifetime.hasExpired()) {
        // The one-second timeout lets the loop check the lifetime even when no descriptor is
        // active.
        if (::poll(fds.data(), fds.size(), 1000) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        // Any event on stdin is read; end of file or an error ends the stranger with 0, which
        // happens when the test's destructor closes its write channel.
        if (fds[1].revents) {
            char byte;
            if (::read(STDIN_FILENO, &byte, 1) <= 0)
                return 0;
        }
        if (fds[0].revents & POLLIN) {
            const int link = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            if (link >= 0) {
                say("accepted");
                fds.push_back({link, POLLIN, 0});
            }
        }
        // Accepted links begin at index 2; after an erase, --i keeps i on the entry that moved
        // into the freed slot.
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                std::string line = "got ";
                char hex[3];
                for (ssize_t b = 0; b < got; ++b) {
                    // Each byte becomes two hex digits, so the bytes 0x00 0x05 give "got 0005",
                    // which received() decodes again.
                    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(buffer[b]));
                    line += hex;
                }
                say(line);
                continue;
            }
            // A read returning zero or an error closes that link and removes it from the poll set.
            say("end");
            ::close(fds[i].fd);
            fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            --i;
        }
    }
    return 0;
}

} // namespace

bool runStrangerIfCalled()
{
    const std::vector<std::string> arguments = commandLine("/proc/self");
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == StrangerOption)
            ::_exit(strangerMain(std::atol(arguments[i + 1].c_str())));
    }
    return false;
}

bool armWorkHold()
{
    QFile hold(QString::fromStdString(temporaryFolder() + HoldName));
    return hold.open(QIODevice::WriteOnly);
}

bool holdWorkCallIfArmed()
{
    const std::string id = workId(commandLine("/proc/self"));
    if (id.empty())
        return false;
    const std::string hold = temporaryFolder() + HoldName;
    // The rename claims the armed hold; if it fails (not armed, or already taken) the call runs
    // without waiting.
    if (::rename(hold.c_str(), (hold + ".taken").c_str()) != 0)
        return false;
    const std::string endpoint = temporaryFolder() + EndpointPrefix + id;
    const QDeadlineTimer deadline(HoldLimitMs);
    struct stat entry
    {};
    while (::stat(endpoint.c_str(), &entry) != 0 && !deadline.hasExpired())
        ::usleep(WatchStepMs * 1000);
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
WorkStranger::WorkStranger()
    // A uid no account has: nothing of it exists on the machine beyond what the stranger makes.
    : fUid(61000 + QRandomGenerator::global()->bounded(4000u))
{}

WorkStranger::~WorkStranger()
{
    // Closing the write channel sends end of file to the stranger's stdin so it exits with 0; it
    // is killed if it has not exited within 5 s.
    if (fProcess.state() == QProcess::NotRunning)
        return;
    fProcess.closeWriteChannel();
    if (!fProcess.waitForFinished(5000)) {
        fProcess.kill();
        fProcess.waitForFinished(5000);
    }
}

QString WorkStranger::unavailableReason()
{
    if (::geteuid() != 0)
        return QStringLiteral("playing another user needs root");
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        return QStringLiteral("setpriv is not installed");
    return QString();
}

bool WorkStranger::start()
{
    const QString id = QString::number(fUid);
    // setpriv changes the real and effective uid and gid to fUid and clears the supplementary
    // groups, then runs this same executable with the stranger option and this process's pid.
    fProcess.start(QStringLiteral("setpriv"),
                   {QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id, QStringLiteral("--clear-groups"),
                    QCoreApplication::applicationFilePath(), QString::fromLatin1(StrangerOption),
                    QString::number(::getpid())});
    return fProcess.waitForStarted(StartTimeoutMs) && waitForLine(QStringLiteral("watching"), StartTimeoutMs);
}

void WorkStranger::readReport()
{
    // Only complete lines are taken; a partial line stays in the buffer until its newline arrives.
    while (fProcess.canReadLine())
        fLines << QString::fromLatin1(fProcess.readLine()).trimmed();
}

bool WorkStranger::waitForLine(const QString& aPrefix, int aTimeout)
{
    const QDeadlineTimer deadline(aTimeout);
    for (;;) {
        readReport();
        // Every line received so far is scanned, so a line that arrived before this call also
        // satisfies the wait.
        for (const QString& line : qAsConst(fLines)) {
            if (line.startsWith(aPrefix))
                return true;
        }
        if (deadline.hasExpired() || fProcess.state() == QProcess::NotRunning)
            return false;
        // Waits between 1 and 100 ms, so the deadline and the process state are checked again
        // often.
        fProcess.waitForReadyRead(static_cast<int>(qBound<qint64>(1, deadline.remainingTime(), 100)));
    }
}

QString WorkStranger::takenId(int aTimeout)
{
    const QString prefix = QStringLiteral("bound ");
    if (!waitForLine(prefix, aTimeout))
        return QString();
    for (const QString& line : qAsConst(fLines)) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size());
    }
    return QString();
}

int WorkStranger::linksAccepted()
{
    readReport();
    // Counts the lines that are exactly "accepted", one per link accepted.
    return int(fLines.count(QStringLiteral("accepted")));
}

QByteArray WorkStranger::received()
{
    readReport();
    QByteArray bytes;
    for (const QString& line : qAsConst(fLines)) {
        if (line.startsWith(QStringLiteral("got ")))
            bytes += QByteArray::fromHex(line.mid(4).toLatin1());
    }
    return bytes;
}

QString WorkStranger::report()
{
    readReport();
    return fLines.join(QLatin1Char('\n'));
}

} // namespace qovtest
