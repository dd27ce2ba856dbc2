// Single-instance markers: named shared-memory records whose heartbeat tells other processes a role runs.
#pragma once

#include <QString>

#include "stoppable_thread.h"
#include "sysv_segment.h"

// The shared record, 16 bytes in host byte order; readers look only at the heartbeat. The owner writes each field
// with an atomic store and readers load the heartbeat atomically, so neither side takes a lock.
struct TAppInstanceData
{
    qint32 size;
    qint32 value;
    qint64 heartbeat;
};
static_assert(sizeof(TAppInstanceData) == 16, "the marker record is exactly 16 bytes");

// Creates one marker and rewrites its heartbeat every 2000 ms until interruption is requested.
// Owner: the role's start-up, which keeps it until the role ends. Stop request: requestStop (wakes the loop
// at once). Awaited by: the owner, after it has
// requested the stop of every marker it keeps; the destructor requests and waits too, so no marker thread
// outlives its object.
class TAppInstanceThread : public TStoppableThread
{
public:
    // Outcome of taking a marker for a role that must run alone.
    enum class TTakeResult { Taken, Alive, Unusable };

    TAppInstanceThread(const QString& aName, int aValue);
    ~TAppInstanceThread() override;

    // Creates the marker's segment now, on the caller's thread: a segment left behind by a dead
    // process is dropped first, and false means the name is held by a live process or creation failed.
    bool createMarker();
    // Makes the creation itself the test, so that two processes starting at once cannot both run:
    // create; when the name is held, a live marker answers Alive; a young or stale one is retried
    // until it either lives or can be replaced, within twice the liveness time-out.
    TTakeResult takeMarker(int aAliveTimeout);

    void setInstanceData(TAppInstanceData& aData) const;

    QString name() const { return fName; }

    static QString correctMutexName(const QString& aName);
    static QString getCurrentUserName();
    // A per-user name: the prefix followed by the user, spaces removed.
    static QString userMarkerName(const QString& aPrefix);
    static bool isMutexExists(const QString& aName);
    // Samples the heartbeat for up to aTimeout ms; a calling thread that is asked to stop gets false at once
    // (a stoppable thread) or at its next sample (any other), so a watch can be stopped in the middle of a probe.
    static bool isMutexAlive(const QString& aName, int aTimeout);
    // The same test for a watch that probes the marker again and again: aLastHeartbeat holds the heartbeat read
    // by the previous probe (0 at first) and is updated. A heartbeat that moved since then answers at once, after
    // one reading; otherwise the heartbeat is watched as above.
    static bool isMutexAliveSince(const QString& aName, int aTimeout, qint64& aLastHeartbeat);

    static const QString Mutex_QOV_Global_Host_Agent;
    static const QString Mutex_QOV_User_Agent;
    static const QString Mutex_QOV_User_Config;
    static const QString Ipc_QOV_User_Agent;
    static const QString Ipc_QOV_Config;
    static const QString Ipc_QOV_Config_Settings;

    static constexpr int InstanceValue = 70250;
    static constexpr int HeartbeatInterval = 2000;

protected:
    void run() override;

private:
    enum class TLife { Missing, Unattachable, Young, Alive, Stale };
    static TLife probe(const QString& aName, int aTimeout, bool aInterruptible = false,
                       qint64* aLastHeartbeat = nullptr);
    // One reading of the heartbeat: Alive means only that it was read.
    static TLife sampleHeartbeat(const QString& aName, qint64& aHeartbeat);

    void writeRecord();

    QString fName;
    int fValue;
    TSysVSegment fSegment;
};
