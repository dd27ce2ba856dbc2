// TScreenChannelQuota: the open screen channels counted per session and in all.
#include "screen_channel_quota.h"

#include <QMutexLocker>

TScreenChannelQuota::TScreenChannelQuota(int aPerSession, int aTotal)
    : fPerSession(aPerSession)
    , fTotal(aTotal)
{}

TScreenChannelQuota& TScreenChannelQuota::instance()
{
    // Never destroyed: a connection thread may still hold a place while the process ends.
    static TScreenChannelQuota* const quota = new TScreenChannelQuota(PerSession, Total);
    return *quota;
}

TScreenChannelQuota::TRefusal TScreenChannelQuota::take(const THostSession& aSession)
{
    QMutexLocker lock(&fMutex);
    if (fOpen.value(&aSession) >= fPerSession)
        return SessionFull;
    if (fOpenTotal >= fTotal)
        return HostFull;
    ++fOpen[&aSession];
    ++fOpenTotal;
    return NotRefused;
}

int TScreenChannelQuota::openCount() const
{
    QMutexLocker lock(&fMutex);
    return fOpenTotal;
}

void TScreenChannelQuota::giveBack(const THostSession& aSession)
{
    QMutexLocker lock(&fMutex);
    auto it = fOpen.find(&aSession);
    if (it == fOpen.end())
        return;
    --fOpenTotal;
    if (--*it == 0)
        fOpen.erase(it);
}

TScreenChannelQuota::TPlace::TPlace(TScreenChannelQuota& aQuota, const THostSession& aSession)
    : fQuota(aQuota)
    , fSession(aSession)
    , fRefusal(aQuota.take(aSession))
    , fHeld(fRefusal == NotRefused)
{}

TScreenChannelQuota::TPlace::~TPlace()
{
    release();
}

void TScreenChannelQuota::TPlace::release()
{
    if (fHeld.exchange(false))
        fQuota.giveBack(fSession);
}
