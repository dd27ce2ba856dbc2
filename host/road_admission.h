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
// wait (a password waiting its turn), it is held. Thread-safe: the listener admits on the main thread, relayed
// connections on their own, every connection leaves from its own thread; the deadline is enforced from the main
// thread's timer, which runs while connections are listed.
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
    };

    // The source of every relayed connection: they all come through the Internet-ID server.
    static const QString RelayedSource;

    explicit TRoadAdmission(QObject* aParent = nullptr);

    // Set by the owner; a shorter deadline takes effect for connections admitted afterwards.
    void setLimits(const TLimits& aLimits);
    TLimits limits() const;

    // A place on the road for the connection that aConnection runs, from aSource; aStop ends it (from any thread).
    // To make room, the oldest connection on the road from the same source is ended when that source has its
    // fill, or else, when the road is full, the oldest of the source with most. False, with nothing listed, only
    // while so many connections that were ended this way have not yet gone that the road holds twice its caps.
    bool admit(const QThread* aConnection, const QString& aSource, std::function<void()> aStop);
    // aConnection has shown it is a viewer, or has ended: it no longer counts. Any number of times.
    void leave(const QThread* aConnection);
    // The host makes aConnection wait: its deadline stops until renewDeadline().
    void holdDeadline(const QThread* aConnection);
    // aConnection's peer is to act again: a whole deadline from now.
    void renewDeadline(const QThread* aConnection);
    bool isListed(const QThread* aConnection) const;

    // Connections still listed, ended ones that have not gone yet included.
    int onRoad() const;
    int onRoad(const QString& aSource) const;

    // Ends every connection past its deadline; the timer runs it, and so does every admission.
    void endOverdue();

private:
    struct TEntry
    {
        const QThread* connection;
        QString source;
        QDeadlineTimer deadline;
        std::function<void()> stop;
        bool ending = false;
        bool held = false;
    };

    // On the object's thread: starts the deadline timer when connections are listed.
    void armDeadlineTimer();
    // Under fMutex.
    void endOverdueLocked();
    bool makeRoomLocked(const QString& aSource);
    int countLocked(const QString* aSource, bool aEndingToo) const;
    void endLocked(TEntry& aEntry);
    TEntry* findLocked(const QThread* aConnection);

    mutable QMutex fMutex;
    std::list<TEntry> fEntries; // oldest first
    TLimits fLimits;
    QTimer fDeadlineTimer;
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

private:
    TRoadAdmission& fAdmission;
    const QThread* const fConnection;
};
