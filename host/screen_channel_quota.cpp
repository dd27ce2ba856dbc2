// TScreenChannelQuota: the open screen channels counted per session and in all, and the wait for a host's place that
// a channel whose viewer has gone is about to give back.
#include "screen_channel_quota.h"

#include "screen_channel.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

TScreenChannelQuota::TScreenChannelQuota(int aPerSession, int aTotal, int aGoneWaitMs)
    : fPerSession(aPerSession)
    , fTotal(aTotal)
    , fGoneWaitMs(aGoneWaitMs)
{}

TScreenChannelQuota& TScreenChannelQuota::instance()
{
    // Never destroyed: a connection thread may still hold a place while the process ends.
    static TScreenChannelQuota* const quota =
        new TScreenChannelQuota(PerSession, Total, TScreenChannel::goneEndBoundMs());
    return *quota;
}

TScreenChannelQuota::TRefusal TScreenChannelQuota::take(const THostSession& aSession)
{
    QMutexLocker lock(&fMutex);
    if (fOpen.value(&aSession) >= fPerSession)
        return SessionFull;
    if (fOpenTotal >= fTotal && fGone == 0)
        return HostFull;
    // The session's place is kept while the host's is awaited, so that the session cannot queue more channels
    // than it may have.
    ++fOpen[&aSession];
    const QDeadlineTimer deadline(fGoneWaitMs);
    while (fOpenTotal >= fTotal) {
        // Once only viewers that are there hold the host's places, none comes back soon.
        if (fGone == 0 || deadline.hasExpired()) {
            takeSessionBack(aSession);
            return HostFull;
        }
        fHostPlaceBack.wait(&fMutex, deadline);
    }
    ++fOpenTotal;
    return NotRefused;
}

void TScreenChannelQuota::takeSessionBack(const THostSession& aSession)
{
    auto it = fOpen.find(&aSession);
    if (it != fOpen.end() && --*it == 0)
        fOpen.erase(it);
}

int TScreenChannelQuota::openCount() const
{
    QMutexLocker lock(&fMutex);
    return fOpenTotal;
}

int TScreenChannelQuota::goneCount() const
{
    QMutexLocker lock(&fMutex);
    return fGone;
}

int TScreenChannelQuota::sessionCount(const THostSession& aSession) const
{
    QMutexLocker lock(&fMutex);
    return fOpen.value(&aSession);
}

void TScreenChannelQuota::leaveSession(TPlace& aPlace)
{
    QMutexLocker lock(&fMutex);
    if (aPlace.fHeld != TPlace::HeldForSessionAndHost)
        return;
    takeSessionBack(aPlace.fSession);
    aPlace.fHeld = TPlace::HeldForHost;
    ++fGone;
}

void TScreenChannelQuota::giveBack(TPlace& aPlace)
{
    QMutexLocker lock(&fMutex);
    switch (aPlace.fHeld) {
    case TPlace::HeldNothing:
        return;
    case TPlace::HeldForSessionAndHost:
        takeSessionBack(aPlace.fSession);
        break;
    case TPlace::HeldForHost:
        --fGone;
        break;
    }
    aPlace.fHeld = TPlace::HeldNothing;
    --fOpenTotal;
    fHostPlaceBack.wakeAll();
}

TScreenChannelQuota::TPlace::TPlace(TScreenChannelQuota& aQuota, const THostSession& aSession)
    : fQuota(aQuota)
    , fSession(aSession)
    , fRefusal(aQuota.take(aSession))
    , fHeld(fRefusal == NotRefused ? HeldForSessionAndHost : HeldNothing)
{}

TScreenChannelQuota::TPlace::~TPlace()
{
    release();
}

void TScreenChannelQuota::TPlace::leaveSession()
{
    fQuota.leaveSession(*this);
}

void TScreenChannelQuota::TPlace::release()
{
    fQuota.giveBack(*this);
}
