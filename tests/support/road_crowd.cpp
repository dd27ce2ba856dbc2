// A crowd that keeps its places on the road, and a burst of logons that connect together: plain sockets on one
// epoll loop each, so that hundreds of peers cost a thread.
#include "road_crowd.h"

#include <QFile>
#include <QRandomGenerator>
#include <QtEndian>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qovtest {

namespace {

// Events beyond this many per wait are left for the next wait.
constexpr int EventsPerWait = 256;

qint64 nowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

QByteArray int32Be(qint32 aValue)
{
    QByteArray bytes(4, '\0');
    qToBigEndian<qint32>(aValue, bytes.data());
    return bytes;
}

// A non-blocking connect from aLocal to the host's port on 127.0.0.1; -1 when the socket could not be made.
int connectFrom(const QString& aLocal, quint16 aPort)
{
    // Binding each peer to its own 127.x.y.1 address gives every peer a distinct source address,
    // so hundreds of them do not share one.
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return -1;
    sockaddr_in local {};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, aLocal.toLatin1().constData(), &local.sin_addr);
    sockaddr_in host {};
    host.sin_family = AF_INET;
    host.sin_port = htons(aPort);
    host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // For a non-blocking connect, EINPROGRESS is the normal result. Whether the connect worked
    // shows later, through EPOLLOUT and SO_ERROR.
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
        || (::connect(descriptor, reinterpret_cast<sockaddr*>(&host), sizeof host) != 0 && errno != EINPROGRESS)) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

bool watch(int aEpoll, int aDescriptor, uint32_t aEvents, quint64 aData)
{
    epoll_event event {};
    event.events = aEvents;
    event.data.u64 = aData;
    return ::epoll_ctl(aEpoll, EPOLL_CTL_ADD, aDescriptor, &event) == 0;
}

bool connectSucceeded(int aDescriptor)
{
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(aDescriptor, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// Sends all of aBytes on a fresh connection (they fit in its send buffer); false when the connection is gone.
bool sendAll(int aDescriptor, const QByteArray& aBytes)
{
    // A short send counts as failure, just like an error.
    return aBytes.isEmpty() || ::send(aDescriptor, aBytes.constData(), size_t(aBytes.size()), MSG_NOSIGNAL) == aBytes.size();
}

} // namespace

qint64 listenOverflows()
{
    QFile file(QStringLiteral("/proc/net/netstat"));
    // The function returns -1 when the file cannot be read or the counter is not found.
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    // Lines in pairs: the names of a group, then their values.
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (int i = 0; i + 1 < lines.size(); i += 2) {
        const QList<QByteArray> names = lines.at(i).simplified().split(' ');
        // The position must be above 0, because field 0 is the group's name. That same position in
        // the values line holds the count.
        const int at = names.indexOf("ListenOverflows");
        if (names.value(0) == "TcpExt:" && at > 0)
            return lines.at(i + 1).simplified().split(' ').value(at).toLongLong();
    }
    return -1;
}

QString crowdAddress(int aSecondOctet, int aIndex)
{
    return QStringLiteral("127.%1.%2.%3").arg(aSecondOctet + aIndex / 256).arg(aIndex % 256).arg(1);
}

QByteArray logonOpening()
{
    // Each call appends a fresh random UUID, so no two openings are the same.
    return int32Be(7) + int32Be(0) + int32Be(3) + QUuid::createUuid().toString().toUtf8() + "\r\n";
}

// ---------------------------------------------------------------------------------------------------------------
RoadCrowd::RoadCrowd(quint16 aPort, int aPeers, int aSecondOctet, const QByteArray& aOpening, int aPaceMs)
    : fPort(aPort)
    , fPeers(aPeers)
    , fSecondOctet(aSecondOctet)
    , fOpening(aOpening)
    , fPaceMs(aPaceMs)
    , fThread([this] { run(); })
{
}

RoadCrowd::~RoadCrowd()
{
    fStop = true;
    // The stop flag is set before the ring, so the loop, woken from epoll_wait, sees it at its
    // next check.
    fWake.ring();
    fThread.join();
}

qint64 RoadCrowd::jitteredPaceUs() const
{
    // Spread over twice the pace, so that the peers that the host closed together do not come back together.
    return qint64(QRandomGenerator::global()->bounded(2 * quint32(fPaceMs) * 1000 + 1));
}

void RoadCrowd::run()
{
    struct Peer
    {
        int descriptor = -1;
        bool connected = false;
        qint64 dueUs = 0; // when it may connect again
    };
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    // The wake descriptor is tagged with all bits set, which no peer index can equal.
    watch(epoll, fWake.descriptor(), EPOLLIN, quint64(-1));
    std::vector<Peer> peers(static_cast<size_t>(fPeers));
    // drop closes the descriptor and schedules the next connect after a jittered pace. It counts a
    // host close only when aByHost is set, so the final cleanup does not count.
    const auto drop = [&](Peer& aPeer, bool aByHost) {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, aPeer.descriptor, nullptr);
        ::close(aPeer.descriptor);
        aPeer.descriptor = -1;
        if (aPeer.connected)
            --fConnected;
        aPeer.connected = false;
        aPeer.dueUs = nowUs() + jitteredPaceUs();
        if (aByHost)
            ++fClosed;
    };
    epoll_event events[EventsPerWait];
    while (!fStop.load()) {
        const qint64 now = nowUs();
        qint64 nextDueUs = -1;
        for (int i = 0; i < fPeers; ++i) {
            Peer& peer = peers[size_t(i)];
            if (peer.descriptor >= 0)
                continue;
            if (peer.dueUs > now) {
                nextDueUs = nextDueUs < 0 ? peer.dueUs : std::min(nextDueUs, peer.dueUs);
                continue;
            }
            peer.descriptor = connectFrom(crowdAddress(fSecondOctet, i), fPort);
            // A socket that could not be made or watched is retried after the pace, like a dropped
            // peer.
            if (peer.descriptor < 0 || !watch(epoll, peer.descriptor, EPOLLOUT | EPOLLIN | EPOLLRDHUP, quint64(i))) {
                if (peer.descriptor >= 0)
                    ::close(peer.descriptor);
                peer.descriptor = -1;
                peer.dueUs = now + jitteredPaceUs();
            }
        }
        // With no peer waiting, the wait has no timeout, and only socket events or the wake end
        // it. Otherwise the wait is rounded down to whole milliseconds but is at least 1, so 2500
        // microseconds waits 2 ms and nothing spins.
        const int timeoutMs = nextDueUs < 0 ? -1 : int(std::max<qint64>((nextDueUs - now) / 1000, 1));
        const int count = ::epoll_wait(epoll, events, EventsPerWait, timeoutMs);
        for (int e = 0; e < count; ++e) {
            if (events[e].data.u64 == quint64(-1)) {
                fWake.drain();
                continue;
            }
            Peer& peer = peers[size_t(events[e].data.u64)];
            if (peer.descriptor < 0)
                continue;
            if (!peer.connected && (events[e].events & EPOLLOUT)) {
                // The first EPOLLOUT means the connect has finished either way, and SO_ERROR tells
                // which.
                if (!connectSucceeded(peer.descriptor) || !sendAll(peer.descriptor, fOpening)) {
                    drop(peer, true);
                    continue;
                }
                peer.connected = true;
                ++fConnected;
                epoll_event event {};
                // After the opening goes out, the peer watches only for reading, so a writable
                // socket does not wake the loop again and again.
                event.events = EPOLLIN | EPOLLRDHUP;
                event.data.u64 = events[e].data.u64;
                ::epoll_ctl(epoll, EPOLL_CTL_MOD, peer.descriptor, &event);
            }
            if (events[e].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                char buffer[256];
                ssize_t got = 0;
                // What the host sends is read and discarded. A return of 0, or a real error, means
                // the host closed the peer.
                while ((got = ::recv(peer.descriptor, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                }
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                    drop(peer, true);
            }
        }
    }
    // Peers still open at stop are closed without being counted as closed by the host.
    for (Peer& peer : peers) {
        if (peer.descriptor >= 0)
            drop(peer, false);
    }
    ::close(epoll);
}

// ---------------------------------------------------------------------------------------------------------------
double RoadBurst::percentileMs(double aPercent) const
{
    if (firstAnswerUs.isEmpty())
        return -1;
    QVector<qint64> sorted = firstAnswerUs;
    std::sort(sorted.begin(), sorted.end());
    // This is the nearest rank. With 10 samples, 90 percent gives ceil(9) - 1 = 8, the ninth
    // smallest. The clamp keeps 0 percent and 100 percent inside the list.
    const int rank = std::clamp(int(std::ceil(aPercent / 100.0 * sorted.size())) - 1, 0, sorted.size() - 1);
    return double(sorted.at(rank)) / 1000.0;
}

namespace {

// One burst on one epoll loop: each logon's connect, preamble, first word, request and last word.
class BurstRun
{
public:
    BurstRun(quint16 aPort, int aConnections, int aSecondOctet)
        : fPort(aPort)
        , fSecondOctet(aSecondOctet)
        , fLogons(static_cast<size_t>(aConnections))
        , fEpoll(::epoll_create1(EPOLL_CLOEXEC))
    {
        fBurst.connections = aConnections;
    }
    ~BurstRun() { ::close(fEpoll); }

    RoadBurst run(int aBoundMs)
    {
        // The connects one right after the other, so that they reach the host together; what has come meanwhile
        // is taken between them, so that each answer is timed when it comes.
        for (int i = 0; i < int(fLogons.size()); ++i) {
            connect(i);
            // A zero-timeout look between connects takes answers as they come, so each is timed
            // close to when it arrived.
            handleEvents(0);
        }
        const qint64 boundUs = nowUs() + qint64(aBoundMs) * 1000;
        while (fOpen > 0 && nowUs() < boundUs)
            handleEvents(int(std::max<qint64>((boundUs - nowUs()) / 1000, 1)));
        for (Logon& logon : fLogons) {
            // A logon still open at the bound counts as stalled and is closed.
            if (!logon.done) {
                ++fBurst.stalled;
                finish(logon);
            }
        }
        return fBurst;
    }

private:
    struct Logon
    {
        int descriptor = -1;
        qint64 startUs = 0;
        bool connected = false;
        QByteArray received;
        bool done = false;
    };

    void connect(int aIndex)
    {
        Logon& logon = fLogons[size_t(aIndex)];
        logon.startUs = nowUs();
        logon.descriptor = connectFrom(crowdAddress(fSecondOctet, aIndex), fPort);
        // A logon that failed here was never counted in fOpen, so it is marked done without
        // finish().
        if (logon.descriptor < 0
            || !watch(fEpoll, logon.descriptor, EPOLLOUT | EPOLLIN | EPOLLRDHUP, quint64(aIndex))) {
            ++fBurst.connectFailed;
            if (logon.descriptor >= 0)
                ::close(logon.descriptor);
            logon.done = true;
            return;
        }
        ++fOpen;
        // As a viewer does, the preamble goes as soon as the connection is made: mostly at once here, and for one
        // that the kernel had to queue, when the loop sees it made.
        pollfd made { logon.descriptor, POLLOUT, 0 };
        // poll with a zero timeout checks, without waiting, whether the connect has already
        // completed.
        if (::poll(&made, 1, 0) == 1 && (made.revents & POLLOUT))
            opened(logon, aIndex);
    }

    void opened(Logon& aLogon, int aIndex)
    {
        if (!connectSucceeded(aLogon.descriptor) || !sendAll(aLogon.descriptor, logonOpening())) {
            ++fBurst.connectFailed;
            finish(aLogon);
            return;
        }
        aLogon.connected = true;
        epoll_event event {};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = quint64(aIndex);
        ::epoll_ctl(fEpoll, EPOLL_CTL_MOD, aLogon.descriptor, &event);
    }

    void handleEvents(int aTimeoutMs)
    {
        epoll_event events[EventsPerWait];
        const int count = ::epoll_wait(fEpoll, events, EventsPerWait, aTimeoutMs);
        for (int e = 0; e < count; ++e) {
            const int index = int(events[e].data.u64);
            Logon& logon = fLogons[size_t(index)];
            if (logon.done)
                continue;
            if (!logon.connected && (events[e].events & EPOLLOUT)) {
                opened(logon, index);
                if (logon.done)
                    continue;
            }
            if (events[e].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                receive(logon);
        }
    }

    void receive(Logon& aLogon)
    {
        char buffer[64];
        ssize_t got = 0;
        while ((got = ::recv(aLogon.descriptor, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            // Only the first time the answer reaches 4 bytes is it timed and answered. Later reads
            // just add bytes.
            const bool hadFirst = aLogon.received.size() >= 4;
            aLogon.received.append(buffer, int(got));
            if (!hadFirst && aLogon.received.size() >= 4) {
                fBurst.firstAnswerUs.append(nowUs() - aLogon.startUs);
                ++fBurst.answered;
                // Only the session: the host answers and ends the logon.
                sendAll(aLogon.descriptor, int32Be(0));
            }
        }
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            // An answer of fewer than 4 bytes counts as unanswered. Exactly eight zero bytes in
            // total counts as served. Any other answer is in neither count.
            if (aLogon.received.size() < 4)
                ++fBurst.closedUnanswered;
            else if (aLogon.received == QByteArray(8, '\0'))
                ++fBurst.served;
            finish(aLogon);
        }
    }

    void finish(Logon& aLogon)
    {
        ::epoll_ctl(fEpoll, EPOLL_CTL_DEL, aLogon.descriptor, nullptr);
        ::close(aLogon.descriptor);
        aLogon.done = true;
        // Every path that calls finish went through the ++fOpen in connect, so the count stays
        // exact.
        --fOpen;
    }

    const quint16 fPort;
    const int fSecondOctet;
    std::vector<Logon> fLogons;
    const int fEpoll;
    int fOpen = 0;
    RoadBurst fBurst;
};

} // namespace

RoadBurst runRoadBurst(quint16 aPort, int aConnections, int aSecondOctet, int aBoundMs)
{
    return BurstRun(aPort, aConnections, aSecondOctet).run(aBoundMs);
}

} // namespace qovtest
