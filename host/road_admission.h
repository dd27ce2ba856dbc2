// The viewer connections still on the road: their number capped in all and per source, each with a deadline.
#pragma once

#include <QDeadlineTimer>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <list>

class QThread;

// A connection is on the road from its accept until it has shown that it is a viewer, or has ended: through the
// preamble, the session-id line and the session-key proof, and on the authentication channel through the TLS
// handshake and the password, until a password is accepted. Until then nobody knows whether it is a viewer, so
// each costs its threads and descriptors for nothing; past that point it is no longer counted, and no cap or
// deadline here ever ends it. The deadline bounds the peer's own pace: while the host itself makes a connection
// wait (a password waiting its turn), it is held. Thread-safe: the listener's gate admits on its own thread,
// relayed connections on theirs, every connection leaves from its own thread; the deadline is enforced from the
// main thread's timer, which runs while connections are listed.
//
// Which connection makes room: one that is idle (it has not sent a whole valid preamble) while any can go, so that
// peers that only hold a place never push out a viewer at work; among equals the oldest of the newcomer's own
// source when that source has its fill, else the oldest of the source with most (sources with as many: the one
// whose oldest came first). A logon at work is not cut off but refused: it answers its password with the refusal
// the logon protocol has, and is ended at a short grace if it has not gone by then.
class TRoadAdmission : public QObject
{
    Q_OBJECT
public:
    struct TLimits
    {
        // From the accept (or the host's last answer to a password) to the end of the road.
        int deadlineMs = 30000;
        // Connections on the road at once, in all and from one source.
        int total = 128;
        int perSource = 16;
        // How long a logon refused to make room may take to hear why before it is closed: the rest of its plain
        // preamble, its TLS handshake and its password.
        int refusalGraceMs = 5000;
    };

    // Why admit() took a connection or not.
    enum TAdmitted {
        Admitted,
        // Its source has twice its share listed, ended ones that have not gone yet included.
        SourceFull,
        // The road holds twice its caps in all: room comes as soon as ended connections have gone.
        RoadFull,
    };

    // The source of every relayed connection: they all come through the Internet-ID server.
    static const QString RelayedSource;

    explicit TRoadAdmission(QObject* aParent = nullptr);

    // Set by the owner; a shorter deadline takes effect for connections admitted afterwards.
    void setLimits(const TLimits& aLimits);
    TLimits limits() const;

    // A place on the road for the connection that aConnection runs, from aSource; aStop ends it (from any thread,
    // under the admission's lock: it may only ask). Makes room as the class says when the source has its fill or
    // the road is full; nothing is listed unless the result is Admitted.
    TAdmitted admit(const QThread* aConnection, const QString& aSource, std::function<void()> aStop);
    // aConnection has sent a whole valid preamble: it is at work, and goes only when no idle connection can.
    // aLogon: it is an authentication channel, which is refused with an answer rather than cut off.
    void markWorking(const QThread* aConnection, bool aLogon);
    // aConnection has shown it is a viewer, or has ended: it no longer counts. Any number of times.
    void leave(const QThread* aConnection);
    // The host makes aConnection wait: its deadline stops until renewDeadline().
    void holdDeadline(const QThread* aConnection);
    // aConnection's peer is to act again: a whole deadline from now.
    void renewDeadline(const QThread* aConnection);
    bool isListed(const QThread* aConnection) const;
    // aConnection is a logon refused to make room: it is to answer its password with the refusal and go.
    bool isRefused(const QThread* aConnection) const;
    // Called (under the admission's lock, so it may only ask) when aConnection is refused, at once when it already
    // is; null stops the calls. Does nothing for a connection that is not listed.
    void setRefusalWake(const QThread* aConnection, std::function<void()> aWake);
    // Called (under the admission's lock) whenever a connection leaves, so that whoever waits for room looks again.
    void setRoomListener(std::function<void()> aListener);

    // Connections still listed, ended ones that have not gone yet included.
    int onRoad() const;
    int onRoad(const QString& aSource) const;

    // Ends every connection past its deadline, and every refused one past its grace; the timer runs it, and so
    // does every admission.
    void endOverdue();

private:
    struct TEntry
    {
        const QThread* connection = nullptr;
        QString source;
        QDeadlineTimer deadline;
        std::function<void()> stop;
        std::function<void()> refusalWake;
        // No longer counts against the caps: stopped, or refused and given its grace.
        bool ending = false;
        bool stopped = false;
        bool refused = false;
        bool held = false;
        bool working = false;
        bool logon = false;
    };

    // On the object's thread: starts the deadline timer when connections are listed.
    void armDeadlineTimer();
    // Under fMutex.
    void endOverdueLocked();
    TAdmitted makeRoomLocked(const QString& aSource);
    // The connection that goes to make room, among those of aSource (null: all); null when none can.
    TEntry* victimLocked(const QString* aSource);
    int countLocked(const QString* aSource, bool aEndingToo) const;
    void endLocked(TEntry& aEntry);
    void refuseLocked(TEntry& aEntry);
    TEntry* findLocked(const QThread* aConnection);
    const TEntry* findLocked(const QThread* aConnection) const;

    mutable QMutex fMutex;
    std::list<TEntry> fEntries; // oldest first
    TLimits fLimits;
    QTimer fDeadlineTimer;
    std::function<void()> fRoomListener;
};

// One connection's place on the road, as the channel that runs on it sees it; each call is for that connection,
// from any thread, and does nothing once it has left.
class TRoadPlace
{
public:
    TRoadPlace(TRoadAdmission& aAdmission, const QThread* aConnection)
        : fAdmission(aAdmission)
        , fConnection(aConnection)
    {}
    void holdDeadline() { fAdmission.holdDeadline(fConnection); }
    void renewDeadline() { fAdmission.renewDeadline(fConnection); }
    void leave() { fAdmission.leave(fConnection); }
    bool isRefused() const { return fAdmission.isRefused(fConnection); }
    void setRefusalWake(std::function<void()> aWake) { fAdmission.setRefusalWake(fConnection, std::move(aWake)); }

private:
    TRoadAdmission& fAdmission;
    const QThread* const fConnection;
};
