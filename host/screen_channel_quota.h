// How many screen channels may be open at once: a few per session and a few on the host.
#pragma once

#include <QHash>
#include <QMutex>

#include <atomic>

class THostSession;

// Each screen channel runs a work process of its own (some 40 MB) and a dozen descriptors, so their number is
// capped: per session, and in all. Thread-safe: every channel takes and gives back its place on its own thread.
class TScreenChannelQuota
{
public:
    static constexpr int PerSession = 3;
    static constexpr int Total = 8;

    enum TRefusal { NotRefused, SessionFull, HostFull };

    TScreenChannelQuota(int aPerSession, int aTotal);
    // The quota that every screen channel of the process shares.
    static TScreenChannelQuota& instance();

    // A place for one channel of aSession, held until release() or the end of the object's life; refusal() says
    // why there was none.
    class TPlace
    {
    public:
        TPlace(TScreenChannelQuota& aQuota, const THostSession& aSession);
        ~TPlace();
        TPlace(const TPlace&) = delete;
        TPlace& operator=(const TPlace&) = delete;
        TRefusal refusal() const { return fRefusal; }
        // Gives the place back now (a channel whose viewer has gone); any thread, and only the first call counts.
        void release();

    private:
        TScreenChannelQuota& fQuota;
        const THostSession& fSession;
        const TRefusal fRefusal;
        std::atomic<bool> fHeld;
    };

    int perSession() const { return fPerSession; }
    int total() const { return fTotal; }
    // Channels that hold a place now; a channel gives its place back once its viewer has gone, or else at its end.
    int openCount() const;

private:
    TRefusal take(const THostSession& aSession);
    void giveBack(const THostSession& aSession);

    const int fPerSession;
    const int fTotal;
    mutable QMutex fMutex;
    // A session object stands for one logon: a new logon under the same id is another session.
    QHash<const THostSession*, int> fOpen;
    int fOpenTotal = 0;
};
