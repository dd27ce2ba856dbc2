// The price of password guessing: delays for source networks that keep failing, one attempt per network at a
// time, a process-wide budget of wrong passwords that all networks share, and a cap on hashes running at once.
#pragma once

#include <QHash>
#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QWaitCondition>

#include <deque>
#include <functional>

// A source is the network of the peer's address (TAddressPrefix::of: the /24 of IPv4, the /64 of
// IPv6), so the many addresses of one machine or site count as one. The budget then bounds what any number of
// networks achieve together: each attempt takes one share of it before it is hashed, a right password gives its
// share back, and attempts that find it spent wait in order of arrival. A network where the right password was
// given lately passes that line, though its attempts are still charged and still pay their network's delays.
class TLogonThrottle
{
public:
    struct Settings
    {
        int freeFailures = 3;          // typing errors cost nothing
        qint64 firstDelayMs = 1000;    // the wait after freeFailures failures, doubled with each further one
        qint64 maxDelayMs = 30000;
        qint64 quietMs = 15 * 60000;   // a network without a failure for this long starts afresh
        // Every network together: one share per budgetIntervalMs, at most budgetBurst ahead. 20 a minute: the
        // 9,000 four-digit passwords take seven and a half hours.
        qint64 budgetIntervalMs = 3000;
        int budgetBurst = 5;
        qint64 trustMs = 7 * 24 * 3600 * 1000LL;  // how long a right password lets its network pass the line
        int maxTrustedNetworks = 256;
        int concurrentHashes = 4;      // each password hash takes about 16 MiB
        // Monotonic milliseconds; empty: the time since construction.
        std::function<qint64()> clock;
    };

    explicit TLogonThrottle(const Settings& aSettings);
    TLogonThrottle();
    // The instance that every logon of the process shares.
    static TLogonThrottle& instance();

    // The network's own delay for its next attempt, once it is that network's turn; the budget comes on top.
    qint64 delayFor(const QString& aAddress);
    // Attempts waiting in line for a share of the budget right now.
    int lineLength();

    // One weighed attempt. The constructor waits for the network's turn, then for its delay, then for a share of
    // the budget, then for a hashing slot; acquired() is false when aCancelled turned true meanwhile. The
    // destructor gives back what it took and counts a failure unless succeeded() was called; an attempt that was
    // not acquired counts nothing.
    class Attempt
    {
    public:
        Attempt(TLogonThrottle& aThrottle, const QString& aAddress, std::function<bool()> aCancelled);
        ~Attempt();
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;
        bool acquired() const { return fStage == HoldsSlot; }
        void succeeded() { fSucceeded = true; }

    private:
        enum Stage { Nothing, HoldsNetwork, HoldsShare, HoldsSlot };
        bool waitForNetwork(const std::function<bool()>& aCancelled);
        bool waitForShare(const std::function<bool()>& aCancelled);

        TLogonThrottle& fThrottle;
        QString fNetwork;
        Stage fStage = Nothing;
        bool fSucceeded = false;
    };

private:
    struct Entry
    {
        int failures = 0;
        qint64 lastFailureMs = 0;
        bool busy = false;
    };
    static constexpr int PollMs = 50;

    qint64 now() const;
    qint64 delayLocked(const Entry& aEntry) const;
    void forgetQuietLocked();
    bool isTrustedLocked(const QString& aNetwork);
    void trustLocked(const QString& aNetwork);
    // Waits for a change or for aDueMs on the throttle's clock, whichever comes first; fMutex is held.
    void waitLocked(qint64 aDueMs);
    void releaseNetwork(const QString& aNetwork, bool aShared, bool aTried, bool aSucceeded);

    const Settings fSettings;
    QMutex fMutex;
    QWaitCondition fChanged;
    QHash<QString, Entry> fEntries;
    // Network to the time of its last right password.
    QHash<QString, qint64> fTrusted;
    // The budget as the time at which every share handed out so far is paid for; in the past when it is full.
    qint64 fBudgetPaidUntil;
    // Attempts waiting for a share, oldest first.
    std::deque<const Attempt*> fLine;
    QSemaphore fHashSlots;
    qint64 fEpochMs;
};
