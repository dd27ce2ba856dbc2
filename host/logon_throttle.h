// The price of password guessing: delays for addresses that keep failing, one attempt per address at a time,
// and a process-wide cap on password hashes running at once.
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QWaitCondition>

#include <functional>

class TLogonThrottle
{
public:
    struct Settings
    {
        int freeFailures = 3;          // typing errors cost nothing
        qint64 firstDelayMs = 1000;    // the wait after freeFailures failures, doubled with each further one
        qint64 maxDelayMs = 30000;
        qint64 quietMs = 15 * 60000;   // an address without a failure for this long starts afresh
        int concurrentHashes = 4;      // each password hash takes about 16 MiB
    };

    explicit TLogonThrottle(const Settings& aSettings);
    TLogonThrottle();
    // The instance that every logon of the process shares.
    static TLogonThrottle& instance();

    // How long the next attempt from aAddress would wait once it is that address's turn.
    qint64 delayFor(const QString& aAddress);

    // One weighed attempt. The constructor waits for the address's turn, then for its delay, then for a hashing
    // slot; acquired() is false when aCancelled turned true meanwhile. The destructor gives back what it took and
    // counts a failure unless succeeded() was called; an attempt that was not acquired counts nothing.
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
        enum Stage { Nothing, HoldsAddress, HoldsSlot };
        TLogonThrottle& fThrottle;
        QString fAddress;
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

    qint64 delayLocked(Entry& aEntry);
    void forgetQuietLocked();
    void releaseAddress(const QString& aAddress, bool aCount, bool aSucceeded);

    const Settings fSettings;
    QMutex fMutex;
    QWaitCondition fAddressFreed;
    QHash<QString, Entry> fEntries;
    QSemaphore fHashSlots;
    QElapsedTimer fClock;
};
