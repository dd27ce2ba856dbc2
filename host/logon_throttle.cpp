// TLogonThrottle: per-network failure counts and turns, the shared budget with its line, and the hashing slots.
#include "logon_throttle.h"

#include "address_prefix.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <algorithm>
#include <chrono>

#include "stoppable_thread.h"

namespace {

qint64 steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

TLogonThrottle::TLogonThrottle(const Settings& aSettings)
    : fSettings(aSettings)
    , fFreeHashSlots(std::max(aSettings.concurrentHashes, 1))
    , fEpochMs(steadyMs())
{
    fBudgetPaidUntil = now();
}

TLogonThrottle::TLogonThrottle()
    : TLogonThrottle(Settings())
{
}

TLogonThrottle& TLogonThrottle::instance()
{
    // Never destroyed: a connection thread may still be in an attempt while the process ends.
    static TLogonThrottle* const throttle = new TLogonThrottle;
    return *throttle;
}

qint64 TLogonThrottle::now() const
{
    return fSettings.clock ? fSettings.clock() : steadyMs() - fEpochMs;
}

qint64 TLogonThrottle::delayFor(const QString& aAddress)
{
    QMutexLocker lock(&fMutex);
    forgetQuietLocked();
    auto it = fEntries.constFind(TAddressPrefix::of(aAddress));
    return it == fEntries.constEnd() ? 0 : delayLocked(*it);
}

int TLogonThrottle::lineLength()
{
    QMutexLocker lock(&fMutex);
    return static_cast<int>(fLine.size());
}

qint64 TLogonThrottle::delayLocked(const Entry& aEntry) const
{
    const int over = aEntry.failures - fSettings.freeFailures;
    if (over < 0)
        return 0;
    const qint64 delay = fSettings.firstDelayMs << std::min(over, 20);
    return std::min(delay, fSettings.maxDelayMs);
}

void TLogonThrottle::forgetQuietLocked()
{
    const qint64 time = now();
    for (auto it = fEntries.begin(); it != fEntries.end();) {
        if (!it->busy && time - it->lastFailureMs > fSettings.quietMs)
            it = fEntries.erase(it);
        else
            ++it;
    }
}

bool TLogonThrottle::isTrustedLocked(const QString& aNetwork)
{
    auto it = fTrusted.find(aNetwork);
    if (it == fTrusted.end())
        return false;
    if (now() - *it <= fSettings.trustMs)
        return true;
    fTrusted.erase(it);
    return false;
}

void TLogonThrottle::trustLocked(const QString& aNetwork)
{
    fTrusted.insert(aNetwork, now());
    // Only a right password adds a network, so the list stays short; the oldest goes first.
    while (fTrusted.size() > std::max(fSettings.maxTrustedNetworks, 0)) {
        auto oldest = std::min_element(fTrusted.begin(), fTrusted.end());
        fTrusted.erase(oldest);
    }
}

bool TLogonThrottle::waitLocked(qint64 aDueMs, TStopSignal& aStop)
{
    QDeadlineTimer deadline(QDeadlineTimer::Forever);
    if (fSettings.clock)
        deadline.setRemainingTime(PollMs);
    else if (aDueMs != NoDue)
        deadline.setRemainingTime(std::max<qint64>(aDueMs - now(), 1));
    // Listed before the lock is let go: a change that comes before the pause is kept for it.
    fWaiters.append(&aStop);
    fMutex.unlock();
    const bool goOn = aStop.pauseUntil(deadline);
    fMutex.lock();
    fWaiters.removeOne(&aStop);
    return goOn;
}

void TLogonThrottle::wakeWaitersLocked()
{
    for (TStopSignal* waiter : qAsConst(fWaiters))
        waiter->wake();
}

void TLogonThrottle::releaseNetwork(const QString& aNetwork, bool aShared, bool aTried, bool aSucceeded)
{
    QMutexLocker lock(&fMutex);
    // Only a wrong password keeps its share; an attempt that never hashed or was right gives it back.
    if (aShared && (!aTried || aSucceeded))
        fBudgetPaidUntil -= fSettings.budgetIntervalMs;
    auto it = fEntries.find(aNetwork);
    if (it != fEntries.end()) {
        it->busy = false;
        if (aTried && aSucceeded) {
            fEntries.erase(it);
        } else if (aTried) {
            ++it->failures;
            it->lastFailureMs = now();
        } else if (it->failures == 0) {
            fEntries.erase(it);
        }
    }
    if (aTried && aSucceeded)
        trustLocked(aNetwork);
    wakeWaitersLocked();
}

TLogonThrottle::Attempt::Attempt(TLogonThrottle& aThrottle, const QString& aAddress, TStopSignal& aStop)
    : fThrottle(aThrottle)
    , fStop(aStop)
    , fNetwork(TAddressPrefix::of(aAddress))
{
    if (waitForNetwork() && waitForShare() && waitForSlot())
        fStage = HoldsSlot;
}

bool TLogonThrottle::Attempt::waitForNetwork()
{
    QMutexLocker lock(&fThrottle.fMutex);
    fThrottle.forgetQuietLocked();
    for (;;) {
        Entry& entry = fThrottle.fEntries[fNetwork];
        if (!entry.busy) {
            entry.busy = true;
            break;
        }
        if (!fThrottle.waitLocked(NoDue, fStop))
            return false;
    }
    fStage = HoldsNetwork;
    // Waited out on a clock in whole milliseconds, the delay is over once the clock has passed its end.
    const qint64 delay = fThrottle.delayLocked(fThrottle.fEntries[fNetwork]);
    const qint64 due = fThrottle.now() + delay;
    while (delay > 0 && fThrottle.now() <= due) {
        if (!fThrottle.waitLocked(due + 1, fStop))
            return false;
    }
    return true;
}

bool TLogonThrottle::Attempt::waitForShare()
{
    QMutexLocker lock(&fThrottle.fMutex);
    const Settings& settings = fThrottle.fSettings;
    const bool trusted = fThrottle.isTrustedLocked(fNetwork);
    const qint64 allowed = settings.budgetIntervalMs * (std::max(settings.budgetBurst, 1) - 1);
    const auto backlog = [this] {
        const qint64 time = fThrottle.now();
        return std::max(fThrottle.fBudgetPaidUntil, time) - time;
    };
    if (!trusted && (!fThrottle.fLine.empty() || backlog() > allowed)) {
        if (static_cast<int>(fThrottle.fLine.size()) >= std::max(settings.maxWaiting, 0)) {
            fRefused = true;
            return false;
        }
        fThrottle.fLine.push_back(this);
        while (fThrottle.fLine.front() != this || backlog() > allowed) {
            // Behind others, only a change can make it this attempt's turn; in front, the time can.
            const qint64 due = fThrottle.fLine.front() == this ? fThrottle.now() + backlog() - allowed : NoDue;
            if (!fThrottle.waitLocked(due, fStop)) {
                fThrottle.fLine.erase(std::find(fThrottle.fLine.begin(), fThrottle.fLine.end(), this));
                fThrottle.wakeWaitersLocked();
                return false;
            }
        }
        fThrottle.fLine.pop_front();
    }
    fThrottle.fBudgetPaidUntil = std::max(fThrottle.fBudgetPaidUntil, fThrottle.now()) + settings.budgetIntervalMs;
    fStage = HoldsShare;
    // The next in line may find room as well.
    fThrottle.wakeWaitersLocked();
    return true;
}

bool TLogonThrottle::Attempt::waitForSlot()
{
    QMutexLocker lock(&fThrottle.fMutex);
    while (fThrottle.fFreeHashSlots == 0) {
        if (!fThrottle.waitLocked(NoDue, fStop))
            return false;
    }
    --fThrottle.fFreeHashSlots;
    return true;
}

TLogonThrottle::Attempt::~Attempt()
{
    if (fStage == HoldsSlot) {
        QMutexLocker lock(&fThrottle.fMutex);
        ++fThrottle.fFreeHashSlots;
    }
    if (fStage != Nothing)
        fThrottle.releaseNetwork(fNetwork, fStage >= HoldsShare, fStage == HoldsSlot, fSucceeded);
}
