// Another local user, played for real: the test program re-run under a uid of its own, at a local endpoint.
#include "stranger_peer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qovtest {

namespace {

const char* const StrangerOption = "--qov-stranger";
constexpr int StartTimeoutMs = 10000;
// A stranger nobody ends goes by itself.
constexpr unsigned LifetimeSeconds = 300;
// How long a stranger that connected waits for the far end to do anything.
constexpr int ConnectedWaitMs = 10000;

void say(const char* aLine)
{
    std::printf("%s\n", aLine);
    std::fflush(stdout);
}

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
    return ::read(STDIN_FILENO, &byte, 1) <= 0;
}

// Reports every byte that arrives on aLink until it ends ("end"), the wait runs out ("silent") or the test goes.
// False when the test went.
bool follow(int aLink, int aWaitMs)
{
    const QDeadlineTimer deadline(aWaitMs);
    for (;;) {
        pollfd fds[2] = {{aLink, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int wait = aWaitMs < 0 ? -1 : static_cast<int>(deadline.remainingTime());
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            say("silent");
            return true;
        }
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
        const bool goOn = follow(link, -1);
        ::close(link);
        if (!goOn)
            return 0;
    }
}

int connectTo(const char* aPath, const char* aHex)
{
    sockaddr_un address {};
    const int link = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (link < 0 || !fillAddress(address, aPath)
        || ::connect(link, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::printf("refused %s\n", strerrorname_np(errno));
        std::fflush(stdout);
        return 0;
    }
    say("connected");
    const QByteArray bytes = QByteArray::fromHex(aHex);
    if (!bytes.isEmpty() && ::write(link, bytes.constData(), static_cast<size_t>(bytes.size())) != bytes.size())
        say("unsent");
    follow(link, ConnectedWaitMs);
    ::close(link);
    return 0;
}

} // namespace

Stranger::Stranger()
    : fUid(200000 + QRandomGenerator::global()->bounded(100000u))
{
    fProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

Stranger::~Stranger()
{
    if (fProcess.state() == QProcess::NotRunning)
        return;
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

QString Stranger::endpointPath(const QString& aName)
{
    if (aName.startsWith(QLatin1Char('/')))
        return aName;
    return QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + aName;
}

bool Stranger::start(const QStringList& aArguments)
{
    const QString id = QString::number(fUid);
    fProcess.start(QStringLiteral("setpriv"),
                   QStringList {QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id,
                                QStringLiteral("--clear-groups"), QStringLiteral("--"),
                                QCoreApplication::applicationFilePath(), QString::fromLatin1(StrangerOption)}
                       + aArguments);
    return fProcess.waitForStarted(StartTimeoutMs);
}

bool Stranger::listen(const QString& aPath)
{
    if (!start({QStringLiteral("listen"), aPath}))
        return false;
    const QDeadlineTimer deadline(StartTimeoutMs);
    while (!deadline.hasExpired()) {
        readReport();
        if (fLines.contains(QStringLiteral("listening")))
            return true;
        if (fProcess.state() == QProcess::NotRunning)
            return false;
        fProcess.waitForReadyRead(static_cast<int>(qMin<qint64>(100, deadline.remainingTime())));
    }
    return false;
}

void Stranger::connectTo(const QString& aPath, const QByteArray& aBytes)
{
    start({QStringLiteral("connect"), aPath, QString::fromLatin1(aBytes.toHex())});
}

void Stranger::readReport()
{
    fProcess.waitForReadyRead(0);
    while (fProcess.canReadLine())
        fLines.append(QString::fromLatin1(fProcess.readLine()).trimmed());
}

int Stranger::linksAccepted()
{
    readReport();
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
    readReport();
    for (const QString& line : qAsConst(fLines)) {
        if (line.startsWith(QStringLiteral("refused ")))
            return line.mid(8);
    }
    return QString();
}

QByteArray Stranger::received()
{
    readReport();
    QByteArray bytes;
    for (const QString& line : qAsConst(fLines)) {
        if (line.startsWith(QStringLiteral("got ")))
            bytes += QByteArray::fromHex(line.mid(4).toLatin1());
    }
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
    if (argc >= 4 && std::strcmp(argv[2], "listen") == 0)
        return listenAt(argv[3]);
    if (argc >= 5 && std::strcmp(argv[2], "connect") == 0)
        return connectTo(argv[3], argv[4]);
    return 2;
}

} // namespace qovtest
