// The price of password guessing: delays for source networks that keep failing, one attempt per network at a
// time, a process-wide budget of wrong passwords that all networks share, and a cap on hashes running at once.
#pragma once

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

#include <deque>
#include <functional>

class TStopSignal;

// A source is the network of the peer's address (TAddressPrefix::of: the /24 of IPv4, the /64 of
// IPv6), so the many addresses of one machine or site count as one. The budget then bounds what any number of
// networks achieve together: each attempt takes one share of it before it is hashed, a right password gives its
// share back, and attempts that find it spent wait in order of arrival. A network where the right password was
// given lately passes that line, though its attempts are still charged and still pay their network's delays.
// The line is short: an attempt that finds it full is refused at once (the logon is closed without an answer),
// so that guessers hold no more than that in waiting, and a network new to the host waits behind at most that
// many of them.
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
        // Attempts waiting in line for a share; a newcomer waits at most this many budget intervals (30 s).
        int maxWaiting = 10;
        // Monotonic milliseconds; empty: the time since construction. A clock given here moves without telling
        // the throttle, so its waits look at it again every PollMs.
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
    // the budget, then for a hashing slot, each wait a pause on aStop (which only the calling thread pauses on);
    // acquired() is false when aStop was requested meanwhile, or when the line was full (refused()). The
    // destructor gives back what it took and counts a failure unless succeeded() was called; an attempt that was
    // not acquired counts nothing.
    class Attempt
    {
    public:
        Attempt(TLogonThrottle& aThrottle, const QString& aAddress, TStopSignal& aStop);
        ~Attempt();
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;
        bool acquired() const { return fStage == HoldsSlot; }
        bool refused() const { return fRefused; }
        void succeeded() { fSucceeded = true; }

    private:
        enum Stage { Nothing, HoldsNetwork, HoldsShare, HoldsSlot };
        bool waitForNetwork();
        bool waitForShare();
        bool waitForSlot();

        TLogonThrottle& fThrottle;
        TStopSignal& fStop;
        QString fNetwork;
        Stage fStage = Nothing;
        bool fRefused = false;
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
    // Waits for a change, or for aDueMs on the throttle's clock (NoDue: no time), unless aStop comes first; fMutex
    // is held and released meanwhile. False once aStop was requested.
    static constexpr qint64 NoDue = -1;
    bool waitLocked(qint64 aDueMs, TStopSignal& aStop);
    // Something changed: every waiting attempt looks again.
    void wakeWaitersLocked();
    void releaseNetwork(const QString& aNetwork, bool aShared, bool aTried, bool aSucceeded);

    const Settings fSettings;
    QMutex fMutex;
    // The pauses of the attempts that wait right now.
    QList<TStopSignal*> fWaiters;
    QHash<QString, Entry> fEntries;
    // Network to the time of its last right password.
    QHash<QString, qint64> fTrusted;
    // The budget as the time at which every share handed out so far is paid for; in the past when it is full.
    qint64 fBudgetPaidUntil;
    // Attempts waiting for a share, oldest first.
    std::deque<const Attempt*> fLine;
    int fFreeHashSlots;
    qint64 fEpochMs;
};
