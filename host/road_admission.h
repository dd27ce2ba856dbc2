// The viewer connections still on the road: their number capped in all and per source, each with a deadline.
#pragma once

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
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
// Which connection makes room, when the road is full: first one that is idle (it has not sent a whole valid preamble
// within preambleMs of its accept), so that peers that only hold a place never push out a viewer at work. Else one
// of the source that has taken most places lately (places of connections that did not show they were viewers), the
// idle before those at work, then of the source with most on the road; the oldest of these. A newcomer (its source
// has taken no other place lately, and it has been on the road for less than newcomerMs) stays while it is at work;
// where one whose preamble is still on its way would go, the connection that needs its place waits until it is at
// work or overdue. When none may go, the connection that needs a place waits for room. So networks that keep coming
// back to hold places make room for a viewer new to the host (and for the further channels of one that has logged
// on), which keeps its place however fast they come back, while a burst of viewers from many networks is served in
// turn. When the connection's own source has its fill, the oldest of that source goes instead, the idle first. What
// goes is ended at once, a logon like any other: nothing the host could answer it would be true.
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
        // From the accept, the time a viewer needs at most to send its whole preamble: idle past it, a connection
        // goes first to make room.
        int preambleMs = 1000;
        // How long a connection at work whose source has taken no other place lately stays while only others like
        // it are on the road: what a viewer of a burst needs to be served.
        int newcomerMs = 2000;
    };

    // Why admit() took a connection or not.
    enum TAdmitted {
        Admitted,
        // Its source has twice its share listed, ended ones that have not gone yet included.
        SourceFull,
        // The road holds twice its caps in all, or its caps of connections that may not go yet: room comes as
        // soon as ended connections have gone, or those on the road may go.
        RoadFull,
    };

    // The source of every relayed connection: they all come through the Internet-ID server.
    static const QString RelayedSource;
    // A source's places count as taken lately for this long at least and twice this long at most.
    static constexpr int HistoryStepMs = 15000;
    // Sources remembered within one step; more (a flood from ever new networks) start the next step early.
    static constexpr int HistorySources = 4096;
    // A connection that waits for room looks again this often: room also comes as those on the road age.
    static constexpr int RoomLookMs = 50;

    explicit TRoadAdmission(QObject* aParent = nullptr);

    // Set by the owner; a shorter deadline takes effect for connections admitted afterwards.
    void setLimits(const TLimits& aLimits);
    TLimits limits() const;

    // A place on the road for the connection that aConnection runs, from aSource; aStop ends it (from any thread,
    // under the admission's lock: it may only ask). Makes room as the class says when the source has its fill or
    // the road is full; nothing is listed unless the result is Admitted.
    TAdmitted admit(const QThread* aConnection, const QString& aSource, std::function<void()> aStop);
    // Of connections that wait for room, from aSources in order of arrival: the index of the one to admit first
    // (-1 for none). Its source has fewest on the road, ended ones included, then took fewest places lately;
    // among equals it came first. So a network without a place never waits behind others that come back.
    int firstToAdmit(const QStringList& aSources);
    // aConnection has sent a whole valid preamble: it is at work, and goes only when no idle connection can.
    void markWorking(const QThread* aConnection);
    // aConnection has ended: it no longer counts. Any number of times.
    void leave(const QThread* aConnection);
    // aConnection has shown it is a viewer: it no longer counts, nor does its place count as taken lately.
    void leaveAsViewer(const QThread* aConnection);
    // The host makes aConnection wait: its deadline stops until renewDeadline().
    void holdDeadline(const QThread* aConnection);
    // aConnection's peer is to act again: a whole deadline from now.
    void renewDeadline(const QThread* aConnection);
    bool isListed(const QThread* aConnection) const;
    // Called (under the admission's lock) whenever a connection leaves, so that whoever waits for room looks again.
    void setRoomListener(std::function<void()> aListener);

    // Connections still listed, ended ones that have not gone yet included.
    int onRoad() const;
    int onRoad(const QString& aSource) const;

    // Ends every connection past its deadline; the timer runs it, and so does every admission.
    void endOverdue();

private:
    struct TEntry
    {
        const QThread* connection = nullptr;
        QString source;
        QElapsedTimer since;
        QDeadlineTimer deadline;
        std::function<void()> stop;
        // Stopped: no longer counts against the caps, listed until it has gone.
        bool ending = false;
        bool held = false;
        bool working = false;
    };

    // On the object's thread: starts the deadline timer when connections are listed.
    void armDeadlineTimer();
    // Under fMutex.
    void endOverdueLocked();
    TAdmitted makeRoomLocked(const QString& aSource);
    // The connection that goes to make room, among those of aSource (any of them may go), or among all (those the
    // class spares stay); null when none can.
    TEntry* victimLocked(const QString* aSource);
    int countLocked(const QString* aSource, bool aEndingToo) const;
    void endLocked(TEntry& aEntry);
    TEntry* findLocked(const QThread* aConnection);
    const TEntry* findLocked(const QThread* aConnection) const;
    // Places that aSource has taken in this step and the one before.
    int takenLatelyLocked(const QString& aSource);
    void noteTakenLocked(const QString& aSource);
    void forgetTakenLocked(const QString& aSource);
    void leaveLocked(const QThread* aConnection);
    void turnHistoryLocked();

    mutable QMutex fMutex;
    std::list<TEntry> fEntries; // oldest first
    TLimits fLimits;
    QTimer fDeadlineTimer;
    std::function<void()> fRoomListener;
    // Places taken per source, in the current step and the one before it.
    QHash<QString, int> fTakenNow;
    QHash<QString, int> fTakenBefore;
    QElapsedTimer fHistoryClock;
    qint64 fStepEndsMs = HistoryStepMs;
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
    void leaveAsViewer() { fAdmission.leaveAsViewer(fConnection); }

private:
    TRoadAdmission& fAdmission;
    const QThread* const fConnection;
};
