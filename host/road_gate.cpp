// TRoadGate: accepted connections take their place on the road and wait, by descriptor, for their preamble.
#include "road_gate.h"

#include "address_prefix.h"
#include "connection_preamble.h"
#include "connection_road.h"
#include "my_socket_base.h"
#include "tcp_server_thread.h"

#include <QMutexLocker>
#include <QStringList>

#include <algorithm>
#include <cerrno>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int EventsPerWait = 64;
// A connection's read time-out: no new byte for this long ends it, as it would end a read of the road.
constexpr int ReadTimeoutMs = TMySocketBase::DefaultReadTimeoutMs;

// The network an accepted connection comes from, read from its descriptor.
QString sourceOf(int aDescriptor)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (::getpeername(aDescriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return QString();
    return TAddressPrefix::of(QHostAddress(reinterpret_cast<const sockaddr*>(&address)));
}

} // namespace

TRoadGate::TRoadGate(TRoadGateListener& aListener, TConnectionRoad& aRoad)
    : fListener(aListener)
    , fRoad(aRoad)
{
    fEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.fd = fWake.descriptor();
    if (fWake.isValid())
        ::epoll_ctl(fEpoll, EPOLL_CTL_ADD, fWake.descriptor(), &event);
    // Room on the road is what a waiting connection waits for.
    fRoad.admission().setRoomListener([this] {
        if (fWaitingCount.load() > 0)
            wake();
    });
}

TRoadGate::~TRoadGate()
{
    requestStop();
    wait();
    fRoad.admission().setRoomListener(nullptr);
    if (fEpoll >= 0)
        ::close(fEpoll);
}

bool TRoadGate::startAndAwait()
{
    if (fEpoll < 0 || !fWake.isValid())
        return false;
    start();
    // A thread the system would not make never runs, and the framework says so by its state alone.
    while (!fRunning.tryAcquire(1, StartLookMs)) {
        if (!isRunning())
            return false;
    }
    return true;
}

bool TRoadGate::hand(TTcpServerThread* aThread, qintptr aDescriptor)
{
    bool full = false;
    {
        QMutexLocker lock(&fHandedLock);
        THeld handed;
        handed.thread = aThread;
        handed.descriptor = static_cast<int>(aDescriptor);
        fHanded.append(handed);
        ++fPending;
        full = fPending >= MaxPending;
        fListenerPaused = fListenerPaused || full;
    }
    wake();
    return !full;
}

void TRoadGate::wake()
{
    fWake.ring();
}

void TRoadGate::run()
{
    fRunning.release();
    epoll_event events[EventsPerWait];
    int timeoutMs = -1;
    while (!isStopRequested()) {
        const int count = ::epoll_wait(fEpoll, events, EventsPerWait, timeoutMs);
        if (count < 0 && errno != EINTR)
            break;
        for (int i = 0; i < count; ++i) {
            const int descriptor = events[i].data.fd;
            if (descriptor == fWake.descriptor())
                fWake.drain();
            else
                examine(descriptor, events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR));
        }
        // Those listed here that were ended go first, so that their room is there for the newcomers.
        endStopped();
        takeHanded();
        // The newcomers may have ended some to make room.
        timeoutMs = endStopped();
        // Room for those that wait comes as connections go, and also as those on the road come to be the ones
        // that may go.
        if (!fWaiting.isEmpty())
            timeoutMs = timeoutMs < 0 ? TRoadAdmission::RoomLookMs : std::min(timeoutMs, TRoadAdmission::RoomLookMs);
        countPending();
    }
    closeAll();
}

void TRoadGate::takeHanded()
{
    QVector<THeld> handed;
    {
        QMutexLocker lock(&fHandedLock);
        handed.swap(fHanded);
    }
    for (THeld& held : handed) {
        held.source = sourceOf(held.descriptor);
        fWaiting.append(held);
    }
    admitWaiting();
}

void TRoadGate::admitWaiting()
{
    QStringList sources;
    for (const THeld& held : qAsConst(fWaiting))
        sources.append(held.source);
    while (!fWaiting.isEmpty()) {
        const int first = fRoad.admission().firstToAdmit(sources);
        if (!admit(fWaiting.at(first)))
            break;
        fWaiting.remove(first);
        sources.removeAt(first);
    }
    fWaitingCount = fWaiting.size();
}

bool TRoadGate::admit(const THeld& aHeld)
{
    TTcpServerThread* thread = aHeld.thread;
    switch (fRoad.admission().admit(thread, aHeld.source, [thread] { thread->requestStop(); })) {
    case TRoadAdmission::RoadFull:
        return false;
    case TRoadAdmission::SourceFull:
        // A network that has twice its share on the road, most of it ended already, is flooding: its newest is
        // turned away at once.
        ::close(aHeld.descriptor);
        fListener.disposeConnection(thread);
        return true;
    case TRoadAdmission::Admitted:
        break;
    }
    THeld& held = fHeld[aHeld.descriptor];
    held = aHeld;
    held.readDeadline = QDeadlineTimer(ReadTimeoutMs);
    // Watched before the first look, so that nothing that arrives in between goes unseen; every arrival of bytes,
    // and the peer's close, is one event.
    epoll_event event {};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.fd = aHeld.descriptor;
    if (::epoll_ctl(fEpoll, EPOLL_CTL_ADD, aHeld.descriptor, &event) != 0) {
        end(aHeld);
        return true;
    }
    examine(aHeld.descriptor, false);
    return true;
}

void TRoadGate::examine(int aDescriptor, bool aPeerClosed)
{
    const auto it = fHeld.find(aDescriptor);
    if (it == fHeld.end())
        return;
    uchar bytes[TConnectionPreamble::Length];
    const ssize_t got = ::recv(aDescriptor, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    if (got > it->seen) {
        it->seen = int(got);
        it->readDeadline = QDeadlineTimer(ReadTimeoutMs);
    }
    const THeld held = *it;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        end(held);
        return;
    }
    TConnectionPreamble preamble;
    const TConnectionPreamble::TVerdict verdict = preamble.decode(bytes, int(std::max<ssize_t>(got, 0)));
    // Closed without a word; or a version the road refuses, which it closes at once without an answer.
    if (got == 0 || verdict == TConnectionPreamble::Refused) {
        end(held);
        return;
    }
    if (verdict == TConnectionPreamble::Whole) {
        startConnection(held, preamble.channelType());
        return;
    }
    // Part of a preamble from a peer that has closed can never become a whole one.
    if (aPeerClosed)
        end(held);
}

void TRoadGate::startConnection(const THeld& aHeld, int aChannelType)
{
    ::epoll_ctl(fEpoll, EPOLL_CTL_DEL, aHeld.descriptor, nullptr);
    fHeld.remove(aHeld.descriptor);
    if (TConnectionRoad::isKnownChannel(aChannelType))
        fRoad.admission().markWorking(aHeld.thread);
    // A stop that comes after this ends the socket as soon as the thread holds it.
    aHeld.thread->start();
}

void TRoadGate::end(const THeld& aHeld)
{
    ::epoll_ctl(fEpoll, EPOLL_CTL_DEL, aHeld.descriptor, nullptr);
    fHeld.remove(aHeld.descriptor);
    ::close(aHeld.descriptor);
    fRoad.admission().leave(aHeld.thread);
    fListener.disposeConnection(aHeld.thread);
}

int TRoadGate::endStopped()
{
    QVector<THeld> stopped;
    qint64 nextMs = -1;
    for (const THeld& held : qAsConst(fHeld)) {
        const qint64 leftMs = held.readDeadline.remainingTime();
        if (held.thread->isStopRequested() || leftMs == 0)
            stopped.append(held);
        else
            nextMs = nextMs < 0 ? leftMs : std::min(nextMs, leftMs);
    }
    for (const THeld& held : qAsConst(stopped))
        end(held);
    return int(nextMs);
}

void TRoadGate::countPending()
{
    QMutexLocker lock(&fHandedLock);
    fPending = fHanded.size() + static_cast<int>(fWaiting.size());
    // Accepting goes on once the gate has caught up by half, so that it does not stop and go with every accept.
    if (fListenerPaused && fPending <= MaxPending / 2) {
        fListenerPaused = false;
        fListener.acceptAgain();
    }
}

void TRoadGate::closeAll()
{
    // The thread objects stay with the owner, which deletes them once the gate has ended.
    for (const THeld& held : qAsConst(fHeld)) {
        ::close(held.descriptor);
        fRoad.admission().leave(held.thread);
    }
    fHeld.clear();
    for (const THeld& held : qAsConst(fWaiting))
        ::close(held.descriptor);
    fWaiting.clear();
    fWaitingCount = 0;
    QMutexLocker lock(&fHandedLock);
    for (const THeld& held : qAsConst(fHanded))
        ::close(held.descriptor);
    fHanded.clear();
    fPending = 0;
}
