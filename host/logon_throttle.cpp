// TLogonThrottle: per-address failure counts and turns, and the process's hashing slots.
#include "logon_throttle.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>

TLogonThrottle::TLogonThrottle(const Settings& aSettings)
    : fSettings(aSettings)
    , fHashSlots(std::max(aSettings.concurrentHashes, 1))
{
    fClock.start();
}

TLogonThrottle::TLogonThrottle()
    : TLogonThrottle(Settings())
{
}

TLogonThrottle& TLogonThrottle::instance()
{
    static TLogonThrottle throttle;
    return throttle;
}

qint64 TLogonThrottle::delayFor(const QString& aAddress)
{
    QMutexLocker lock(&fMutex);
    forgetQuietLocked();
    auto it = fEntries.find(aAddress);
    return it == fEntries.end() ? 0 : delayLocked(*it);
}

qint64 TLogonThrottle::delayLocked(Entry& aEntry)
{
    const int over = aEntry.failures - fSettings.freeFailures;
    if (over < 0)
        return 0;
    const qint64 delay = fSettings.firstDelayMs << std::min(over, 20);
    return std::min(delay, fSettings.maxDelayMs);
}

void TLogonThrottle::forgetQuietLocked()
{
    const qint64 now = fClock.elapsed();
    for (auto it = fEntries.begin(); it != fEntries.end();) {
        if (!it->busy && now - it->lastFailureMs > fSettings.quietMs)
            it = fEntries.erase(it);
        else
            ++it;
    }
}

void TLogonThrottle::releaseAddress(const QString& aAddress, bool aCount, bool aSucceeded)
{
    QMutexLocker lock(&fMutex);
    auto it = fEntries.find(aAddress);
    if (it == fEntries.end())
        return;
    it->busy = false;
    if (aCount && aSucceeded) {
        fEntries.erase(it);
    } else if (aCount) {
        ++it->failures;
        it->lastFailureMs = fClock.elapsed();
    } else if (it->failures == 0) {
        fEntries.erase(it);
    }
    fAddressFreed.wakeAll();
}

TLogonThrottle::Attempt::Attempt(TLogonThrottle& aThrottle, const QString& aAddress,
                                 std::function<bool()> aCancelled)
    : fThrottle(aThrottle)
    , fAddress(aAddress)
{
    qint64 delay = 0;
    {
        QMutexLocker lock(&fThrottle.fMutex);
        fThrottle.forgetQuietLocked();
        for (;;) {
            Entry& entry = fThrottle.fEntries[fAddress];
            if (!entry.busy) {
                entry.busy = true;
                delay = fThrottle.delayLocked(entry);
                break;
            }
            if (aCancelled())
                return;
            fThrottle.fAddressFreed.wait(&fThrottle.fMutex, PollMs);
        }
    }
    fStage = HoldsAddress;
    const QDeadlineTimer until(delay);
    while (!until.hasExpired()) {
        if (aCancelled())
            return;
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(PollMs, std::max<qint64>(until.remainingTime(), 1))));
    }
    while (!fThrottle.fHashSlots.tryAcquire(1, PollMs)) {
        if (aCancelled())
            return;
    }
    fStage = HoldsSlot;
}

TLogonThrottle::Attempt::~Attempt()
{
    if (fStage == HoldsSlot)
        fThrottle.fHashSlots.release();
    if (fStage != Nothing)
        fThrottle.releaseAddress(fAddress, fStage == HoldsSlot, fSucceeded);
}
