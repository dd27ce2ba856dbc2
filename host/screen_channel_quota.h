// How many screen channels may be open at once: a few per session and a few on the host.
#pragma once

#include <QHash>
#include <QMutex>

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

    // A place for one channel of aSession, held while the object lives; refusal() says why there was none.
    class TPlace
    {
    public:
        TPlace(TScreenChannelQuota& aQuota, const THostSession& aSession);
        ~TPlace();
        TPlace(const TPlace&) = delete;
        TPlace& operator=(const TPlace&) = delete;
        TRefusal refusal() const { return fRefusal; }

    private:
        TScreenChannelQuota& fQuota;
        const THostSession& fSession;
        TRefusal fRefusal;
    };

    int perSession() const { return fPerSession; }
    int total() const { return fTotal; }
    // Channels that hold a place now; a channel gives its place back once its work process has gone.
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
