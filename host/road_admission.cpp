// TRoadAdmission: places on the road, room made by ending an idle connection before one at work, and the deadline.
#include "road_admission.h"

#include <QHash>
#include <QMutexLocker>

#include <algorithm>
#include <utility>

const QString TRoadAdmission::RelayedSource = QStringLiteral("relayed");

namespace {

// How often the deadline is checked: a fraction of it, so that a connection ends soon after its deadline.
int checkInterval(int aDeadlineMs)
{
    return std::clamp(aDeadlineMs / 4, 50, 1000);
}

} // namespace

TRoadAdmission::TRoadAdmission(QObject* aParent)
    : QObject(aParent)
{
    fDeadlineTimer.setInterval(checkInterval(fLimits.deadlineMs));
    // Runs only while a connection is listed: a host that nobody connects to is not woken for it.
    connect(&fDeadlineTimer, &QTimer::timeout, this, [this] {
        QMutexLocker lock(&fMutex);
        endOverdueLocked();
        if (fEntries.empty())
            fDeadlineTimer.stop();
    });
}

void TRoadAdmission::armDeadlineTimer()
{
    QMutexLocker lock(&fMutex);
    if (!fEntries.empty() && !fDeadlineTimer.isActive())
        fDeadlineTimer.start();
}

void TRoadAdmission::setLimits(const TLimits& aLimits)
{
    {
        QMutexLocker lock(&fMutex);
        fLimits.deadlineMs = std::max(aLimits.deadlineMs, 1);
        fLimits.total = std::max(aLimits.total, 1);
        fLimits.perSource = std::max(aLimits.perSource, 1);
        fLimits.refusalGraceMs = std::max(aLimits.refusalGraceMs, 1);
    }
    fDeadlineTimer.setInterval(checkInterval(aLimits.deadlineMs));
}

TRoadAdmission::TLimits TRoadAdmission::limits() const
{
    QMutexLocker lock(&fMutex);
    return fLimits;
}

TRoadAdmission::TAdmitted TRoadAdmission::admit(const QThread* aConnection, const QString& aSource,
                                                std::function<void()> aStop)
{
    QMutexLocker lock(&fMutex);
    endOverdueLocked();
    const TAdmitted admitted = makeRoomLocked(aSource);
    if (admitted != Admitted)
        return admitted;
    TEntry& entry = fEntries.emplace_back();
    entry.connection = aConnection;
    entry.source = aSource;
    entry.deadline = QDeadlineTimer(fLimits.deadlineMs);
    entry.stop = std::move(aStop);
    // The first on the road starts the timer, on the thread it belongs to (a call left queued when this object
    // goes is dropped with it).
    if (fEntries.size() == 1)
        QMetaObject::invokeMethod(this, &TRoadAdmission::armDeadlineTimer, Qt::QueuedConnection);
    return Admitted;
}

void TRoadAdmission::markWorking(const QThread* aConnection, bool aLogon)
{
    QMutexLocker lock(&fMutex);
    if (TEntry* entry = findLocked(aConnection)) {
        entry->working = true;
        entry->logon = aLogon;
    }
}

void TRoadAdmission::leave(const QThread* aConnection)
{
    QMutexLocker lock(&fMutex);
    const auto before = fEntries.size();
    fEntries.remove_if([aConnection](const TEntry& aEntry) { return aEntry.connection == aConnection; });
    if (fEntries.size() != before && fRoomListener)
        fRoomListener();
}

void TRoadAdmission::holdDeadline(const QThread* aConnection)
{
    QMutexLocker lock(&fMutex);
    // A refused logon keeps its grace, whatever it waits for.
    TEntry* entry = findLocked(aConnection);
    if (entry && !entry->ending)
        entry->held = true;
}

void TRoadAdmission::renewDeadline(const QThread* aConnection)
{
    QMutexLocker lock(&fMutex);
    TEntry* entry = findLocked(aConnection);
    if (entry && !entry->ending) {
        entry->held = false;
        entry->deadline = QDeadlineTimer(fLimits.deadlineMs);
    }
}

bool TRoadAdmission::isRefused(const QThread* aConnection) const
{
    QMutexLocker lock(&fMutex);
    const TEntry* entry = findLocked(aConnection);
    return entry && entry->refused;
}

void TRoadAdmission::setRefusalWake(const QThread* aConnection, std::function<void()> aWake)
{
    QMutexLocker lock(&fMutex);
    TEntry* entry = findLocked(aConnection);
    if (!entry)
        return;
    entry->refusalWake = std::move(aWake);
    if (entry->refused && entry->refusalWake)
        entry->refusalWake();
}

void TRoadAdmission::setRoomListener(std::function<void()> aListener)
{
    QMutexLocker lock(&fMutex);
    fRoomListener = std::move(aListener);
}

TRoadAdmission::TEntry* TRoadAdmission::findLocked(const QThread* aConnection)
{
    return const_cast<TEntry*>(std::as_const(*this).findLocked(aConnection));
}

const TRoadAdmission::TEntry* TRoadAdmission::findLocked(const QThread* aConnection) const
{
    const auto it = std::find_if(fEntries.begin(), fEntries.end(),
                                 [aConnection](const TEntry& aEntry) { return aEntry.connection == aConnection; });
    return it == fEntries.end() ? nullptr : &*it;
}

bool TRoadAdmission::isListed(const QThread* aConnection) const
{
    QMutexLocker lock(&fMutex);
    return findLocked(aConnection) != nullptr;
}

int TRoadAdmission::onRoad() const
{
    QMutexLocker lock(&fMutex);
    return countLocked(nullptr, true);
}

int TRoadAdmission::onRoad(const QString& aSource) const
{
    QMutexLocker lock(&fMutex);
    return countLocked(&aSource, true);
}

void TRoadAdmission::endOverdue()
{
    QMutexLocker lock(&fMutex);
    endOverdueLocked();
}

void TRoadAdmission::endOverdueLocked()
{
    // A refused logon's deadline is its grace.
    for (TEntry& entry : fEntries) {
        if (!entry.stopped && !entry.held && entry.deadline.hasExpired())
            endLocked(entry);
    }
}

TRoadAdmission::TAdmitted TRoadAdmission::makeRoomLocked(const QString& aSource)
{
    // Connections that were ended still hold their threads until they have gone: they bound the road too.
    if (countLocked(&aSource, true) >= 2 * fLimits.perSource)
        return SourceFull;
    if (countLocked(nullptr, true) >= 2 * fLimits.total)
        return RoadFull;

    TEntry* victim = nullptr;
    if (countLocked(&aSource, false) >= fLimits.perSource)
        victim = victimLocked(&aSource);
    else if (countLocked(nullptr, false) >= fLimits.total)
        victim = victimLocked(nullptr);
    if (victim && victim->working && victim->logon)
        refuseLocked(*victim);
    else if (victim)
        endLocked(*victim);
    return Admitted;
}

TRoadAdmission::TEntry* TRoadAdmission::victimLocked(const QString* aSource)
{
    for (const bool working : { false, true }) {
        const auto isCandidate = [aSource, working](const TEntry& aEntry) {
            return !aEntry.ending && aEntry.working == working && (!aSource || aEntry.source == *aSource);
        };
        QHash<QString, int> perSource;
        int most = 0;
        for (const TEntry& entry : fEntries) {
            if (isCandidate(entry))
                most = std::max(most, ++perSource[entry.source]);
        }
        // Oldest first: the first candidate of a source with most is that source's oldest, and the oldest of all
        // such sources' oldest.
        for (TEntry& entry : fEntries) {
            if (isCandidate(entry) && perSource.value(entry.source) == most)
                return &entry;
        }
    }
    return nullptr;
}

int TRoadAdmission::countLocked(const QString* aSource, bool aEndingToo) const
{
    return static_cast<int>(std::count_if(fEntries.begin(), fEntries.end(), [&](const TEntry& aEntry) {
        return (aEndingToo || !aEntry.ending) && (!aSource || aEntry.source == *aSource);
    }));
}

void TRoadAdmission::endLocked(TEntry& aEntry)
{
    aEntry.ending = true;
    aEntry.stopped = true;
    if (aEntry.stop)
        aEntry.stop();
}

void TRoadAdmission::refuseLocked(TEntry& aEntry)
{
    aEntry.ending = true;
    aEntry.refused = true;
    aEntry.held = false;
    aEntry.deadline = QDeadlineTimer(fLimits.refusalGraceMs);
    if (aEntry.refusalWake)
        aEntry.refusalWake();
}
