// How many screen channels may be open at once: a few per session and a few on the host.
#pragma once

#include <QHash>
#include <QMutex>
#include <QWaitCondition>

class THostSession;

// Each screen channel runs a work process of its own (some 40 MB) and a dozen descriptors, so their number is
// capped: per session, and in all. A channel holds its session's place while its viewer is there, and the host's
// place until its work process has ended: a viewer that has gone no longer counts against its session, but the
// work process that still replays its last input counts against the host. Thread-safe: every channel takes and
// gives back its place on its own thread, and a viewer's leaving may be told from another.
class TScreenChannelQuota
{
public:
    static constexpr int PerSession = 3;
    static constexpr int Total = 8;

    enum TRefusal { NotRefused, SessionFull, HostFull };

    // aGoneWaitMs: how long a new channel may wait for a host's place while channels whose viewers have gone hold
    // some of them (each gives its place back once its work process has ended); 0 refuses such a channel at once.
    TScreenChannelQuota(int aPerSession, int aTotal, int aGoneWaitMs = 0);
    // The quota that every screen channel of the process shares.
    static TScreenChannelQuota& instance();

    // A place for one channel of aSession, held until release() or the end of the object's life; refusal() says
    // why there was none. While the session has room and the host has none, the constructor waits for the host's
    // place of a channel whose viewer has gone, woken as one comes back, and no longer than the quota's gone wait;
    // a host whose places are all held by viewers that are there refuses at once.
    class TPlace
    {
    public:
        TPlace(TScreenChannelQuota& aQuota, const THostSession& aSession);
        ~TPlace();
        TPlace(const TPlace&) = delete;
        TPlace& operator=(const TPlace&) = delete;
        TRefusal refusal() const { return fRefusal; }
        // The channel's viewer has gone: the session's place goes back now, the host's stays until release(). Any
        // thread; only the first call counts.
        void leaveSession();
        // Gives back whatever the place still holds (the channel's work process has ended); any thread, and only
        // the first call counts.
        void release();

    private:
        friend class TScreenChannelQuota;
        enum THeld { HeldNothing, HeldForHost, HeldForSessionAndHost };

        TScreenChannelQuota& fQuota;
        const THostSession& fSession;
        const TRefusal fRefusal;
        // Changed only under the quota's lock.
        THeld fHeld;
    };

    int perSession() const { return fPerSession; }
    int total() const { return fTotal; }
    int goneWaitMs() const { return fGoneWaitMs; }
    // The host's places held now: by channels whose viewers are there and by those whose work processes still run.
    int openCount() const;
    // Of those, the channels whose viewers have gone.
    int goneCount() const;
    // The places that aSession's viewers hold now.
    int sessionCount(const THostSession& aSession) const;

private:
    TRefusal take(const THostSession& aSession);
    void takeSessionBack(const THostSession& aSession);
    void leaveSession(TPlace& aPlace);
    void giveBack(TPlace& aPlace);

    const int fPerSession;
    const int fTotal;
    const int fGoneWaitMs;
    mutable QMutex fMutex;
    // Woken whenever a host's place comes back.
    QWaitCondition fHostPlaceBack;
    // A session object stands for one logon: a new logon under the same id is another session.
    QHash<const THostSession*, int> fOpen;
    int fOpenTotal = 0;
    int fGone = 0;
};
