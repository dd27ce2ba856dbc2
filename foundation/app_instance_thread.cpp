// Single-instance markers on System V segments keyed as the framework's named shared memory of the marker name.
#include "app_instance_thread.h"

#include "tick_count.h"

#include <QScopeGuard>

#include <cstddef>

const QString TAppInstanceThread::Mutex_QOV_Global_Host_Agent = QStringLiteral("qov_global_host_agent");
const QString TAppInstanceThread::Mutex_QOV_User_Agent = QStringLiteral("qov_user_agent_");
const QString TAppInstanceThread::Mutex_QOV_User_Config = QStringLiteral("qov_user_config_");
const QString TAppInstanceThread::Ipc_QOV_User_Agent = QStringLiteral("qov_ipc_user_agent_");
const QString TAppInstanceThread::Ipc_QOV_Config = QStringLiteral("qov_ipc_config_");
const QString TAppInstanceThread::Ipc_QOV_Config_Settings = QStringLiteral("qov_ipc_config_settings_");

namespace {
constexpr int SampleStep = 200;
}

TAppInstanceThread::TAppInstanceThread(const QString& aName, int aValue)
    : fName(aName)
    , fValue(aValue)
    , fSegment(aName)
{
}

TAppInstanceThread::~TAppInstanceThread()
{
    requestStop();
    wait();
    // A marker created but never kept is dropped with its object here.
}

bool TAppInstanceThread::createMarker()
{
    // A segment that only a dead process left behind is replaced by the creation.
    return fSegment.create(sizeof(TAppInstanceData)) == TSysVSegment::TCreation::Created;
}

TAppInstanceThread::TTakeResult TAppInstanceThread::takeMarker(int aAliveTimeout)
{
    const qint64 start = TTickCount::getTickCount();
    bool stale = false;
    for (;;) {
        if (createMarker())
            return TTakeResult::Taken;
        // Once the heartbeat stood still for a whole time-out, only a passing attachment (another
        // process probing it) keeps the dead segment; probing again would just cost the time-out.
        const TLife life = stale ? TLife::Stale : probe(fName, aAliveTimeout);
        if (life == TLife::Alive)
            return TTakeResult::Alive;
        if (life == TLife::Unattachable)
            return TTakeResult::Unusable;
        stale = stale || life == TLife::Stale;
        if (TTickCount::getTickCount() - start > 2 * qint64(aAliveTimeout))
            return TTakeResult::Unusable;
        pauseCurrentThread(SampleStep);
    }
}

void TAppInstanceThread::setInstanceData(TAppInstanceData& aData) const
{
    aData.size = sizeof(TAppInstanceData);
    aData.value = fValue;
    aData.heartbeat = TTickCount::getTickCount();
}

void TAppInstanceThread::run()
{
    if (!fSegment.isCreated() && (isMutexExists(fName) || !createMarker())) {
        requestStop();
        return;
    }
    const auto release = qScopeGuard([this] { fSegment.release(); });
    // One wake-up per heartbeat; a stop ends the pause at once.
    while (pause(HeartbeatInterval))
        writeRecord();
}

void TAppInstanceThread::writeRecord()
{
    TAppInstanceData data {};
    setInstanceData(data);
    fSegment.storeInt32(offsetof(TAppInstanceData, size), data.size);
    fSegment.storeInt32(offsetof(TAppInstanceData, value), data.value);
    fSegment.storeInt64(offsetof(TAppInstanceData, heartbeat), data.heartbeat);
}

QString TAppInstanceThread::correctMutexName(const QString& aName)
{
    QString name = aName;
    return name.remove(QLatin1Char(' '));
}

QString TAppInstanceThread::getCurrentUserName()
{
    return qEnvironmentVariable("USER");
}

QString TAppInstanceThread::userMarkerName(const QString& aPrefix)
{
    return correctMutexName(aPrefix + getCurrentUserName());
}

bool TAppInstanceThread::isMutexExists(const QString& aName)
{
    return TSysVSegment::presence(aName) == TSysVSegment::TPresence::Present;
}

bool TAppInstanceThread::isMutexAlive(const QString& aName, int aTimeout)
{
    return probe(aName, aTimeout, true) == TLife::Alive;
}

bool TAppInstanceThread::isMutexAliveSince(const QString& aName, int aTimeout, qint64& aLastHeartbeat)
{
    return probe(aName, aTimeout, true, &aLastHeartbeat) == TLife::Alive;
}

TAppInstanceThread::TLife TAppInstanceThread::probe(const QString& aName, int aTimeout, bool aInterruptible,
                                                    qint64* aLastHeartbeat)
{
    const qint64 start = TTickCount::getTickCount();
    qint64 base = 0;
    qint64 remembered = aLastHeartbeat ? *aLastHeartbeat : 0;
    // What the caller remembers for its next probe: the last heartbeat read, none once the marker is gone.
    const auto remember = qScopeGuard([&] {
        if (aLastHeartbeat)
            *aLastHeartbeat = remembered;
    });
    for (bool first = true; TTickCount::getTickCount() - start < aTimeout; first = false) {
        qint64 heartbeat = 0;
        const TLife sample = sampleHeartbeat(aName, heartbeat);
        if (sample != TLife::Alive) {
            remembered = 0;
            // A marker that went away while it was watched has no owner any more.
            return first || sample == TLife::Missing ? sample : TLife::Stale;
        }
        const qint64 previous = remembered;
        remembered = heartbeat;
        if (first) {
            // A marker younger than its first heartbeat does not count as alive yet.
            if (heartbeat == 0)
                return TLife::Young;
            // A heartbeat that moved since the caller's last probe is proof enough: one reading, no watch.
            if (previous != 0 && heartbeat != previous)
                return TLife::Alive;
            base = heartbeat;
        } else if (heartbeat != 0 && heartbeat != base) {
            return TLife::Alive;
        }
        // A watch that is stopped meanwhile has its answer at once.
        if (!pauseCurrentThread(SampleStep) && aInterruptible)
            return TLife::Stale;
    }
    return TLife::Stale;
}

TAppInstanceThread::TLife TAppInstanceThread::sampleHeartbeat(const QString& aName, qint64& aHeartbeat)
{
    // Attached only for the one reading: a watcher that stayed attached between samples would keep a dead
    // owner's segment in place, and the role starting after it could not replace its marker. The reading
    // drops a segment whose owner is gone.
    std::optional<qint64> heartbeat;
    switch (TSysVSegment::readInt64(aName, offsetof(TAppInstanceData, heartbeat), heartbeat)) {
    case TSysVSegment::TPresence::Missing:
        return TLife::Missing;
    case TSysVSegment::TPresence::Denied:
        return TLife::Unattachable;
    case TSysVSegment::TPresence::Present:
        break;
    }
    // A segment too small for the record is no marker of ours and never lives.
    if (!heartbeat)
        return TLife::Stale;
    aHeartbeat = *heartbeat;
    return TLife::Alive;
}
