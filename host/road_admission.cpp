// TRoadAdmission: places on the road, room made by ending an idle connection before one at work, each source's
// places taken lately, and the deadline.
#include "road_admission.h"

#include <QHash>
#include <QMutexLocker>

#include <algorithm>
#include <tuple>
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
    fHistoryClock.start();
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
        fLimits.preambleMs = std::max(aLimits.preambleMs, 0);
        fLimits.newcomerMs = std::max(aLimits.newcomerMs, 0);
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
    noteTakenLocked(aSource);
    TEntry& entry = fEntries.emplace_back();
    entry.connection = aConnection;
    entry.source = aSource;
    entry.since.start();
    entry.deadline = QDeadlineTimer(fLimits.deadlineMs);
    entry.stop = std::move(aStop);
    // The first on the road starts the timer, on the thread it belongs to (a call left queued when this object
    // goes is dropped with it).
    if (fEntries.size() == 1)
        QMetaObject::invokeMethod(this, &TRoadAdmission::armDeadlineTimer, Qt::QueuedConnection);
    return Admitted;
}

int TRoadAdmission::firstToAdmit(const QStringList& aSources)
{
    QMutexLocker lock(&fMutex);
    int first = -1;
    std::pair<int, int> firstRank;
    for (int i = 0; i < aSources.size(); ++i) {
        const QString& source = aSources.at(i);
        const std::pair<int, int> rank { countLocked(&source, true), takenLatelyLocked(source) };
        if (first < 0 || rank < firstRank) {
            first = i;
            firstRank = rank;
        }
    }
    return first;
}

void TRoadAdmission::markWorking(const QThread* aConnection)
{
    QMutexLocker lock(&fMutex);
    if (TEntry* entry = findLocked(aConnection))
        entry->working = true;
}

void TRoadAdmission::leave(const QThread* aConnection)
{
    QMutexLocker lock(&fMutex);
    leaveLocked(aConnection);
}

void TRoadAdmission::leaveAsViewer(const QThread* aConnection)
{
    QMutexLocker lock(&fMutex);
    if (const TEntry* entry = findLocked(aConnection))
        forgetTakenLocked(entry->source);
    leaveLocked(aConnection);
}

void TRoadAdmission::leaveLocked(const QThread* aConnection)
{
    const auto before = fEntries.size();
    fEntries.remove_if([aConnection](const TEntry& aEntry) { return aEntry.connection == aConnection; });
    if (fEntries.size() != before && fRoomListener)
        fRoomListener();
}

void TRoadAdmission::holdDeadline(const QThread* aConnection)
{
    QMutexLocker lock(&fMutex);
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
    for (TEntry& entry : fEntries) {
        if (!entry.ending && !entry.held && entry.deadline.hasExpired())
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
    else
        return Admitted;
    if (!victim)
        return RoadFull;
    endLocked(*victim);
    return Admitted;
}

TRoadAdmission::TEntry* TRoadAdmission::victimLocked(const QString* aSource)
{
    const auto isCandidate = [aSource](const TEntry& aEntry) {
        return !aEntry.ending && (!aSource || aEntry.source == *aSource);
    };
    QHash<QString, int> perSource;
    for (const TEntry& entry : fEntries) {
        if (isCandidate(entry))
            ++perSource[entry.source];
    }
    // Idle past its preamble's time; places its source took lately; idle; its source's places on the road.
    using TRank = std::tuple<bool, int, bool, int>;
    TEntry* victim = nullptr;
    TRank victimRank;
    bool victimUndecided = false;
    // Oldest first: of those that rank alike, the oldest goes.
    for (TEntry& entry : fEntries) {
        if (!isCandidate(entry))
            continue;
        const bool idle = !entry.working;
        const bool overdueIdle = idle && entry.since.elapsed() >= fLimits.preambleMs;
        const int taken = takenLatelyLocked(entry.source);
        const bool newcomer = !aSource && !overdueIdle && taken <= 1 && entry.since.elapsed() < fLimits.newcomerMs;
        // A newcomer at work stays.
        if (newcomer && !idle)
            continue;
        const TRank rank { overdueIdle, aSource ? 0 : taken, idle, perSource.value(entry.source) };
        if (!victim || rank > victimRank) {
            victim = &entry;
            victimRank = rank;
            victimUndecided = newcomer;
        }
    }
    // A newcomer whose preamble is still on its way is not yet known: a viewer new to the host is idle for the
    // first moments after its accept, and a network that keeps coming back always has an arrival ready for that
    // moment. One that only holds a place is overdue within preambleMs. The connection that needs its place waits
    // until it is one or the other: at work it stays, overdue it goes.
    return victimUndecided ? nullptr : victim;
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
    if (aEntry.stop)
        aEntry.stop();
}

int TRoadAdmission::takenLatelyLocked(const QString& aSource)
{
    turnHistoryLocked();
    return fTakenNow.value(aSource) + fTakenBefore.value(aSource);
}

void TRoadAdmission::noteTakenLocked(const QString& aSource)
{
    turnHistoryLocked();
    // Ever new networks would make the table grow without end: they only shorten the memory of the others.
    if (fTakenNow.size() >= HistorySources && !fTakenNow.contains(aSource)) {
        fTakenBefore = std::move(fTakenNow);
        fTakenNow.clear();
        fStepEndsMs = fHistoryClock.elapsed() + HistoryStepMs;
    }
    ++fTakenNow[aSource];
}

void TRoadAdmission::forgetTakenLocked(const QString& aSource)
{
    turnHistoryLocked();
    for (QHash<QString, int>* taken : { &fTakenNow, &fTakenBefore }) {
        const auto it = taken->find(aSource);
        if (it != taken->end()) {
            if (--*it <= 0)
                taken->erase(it);
            return;
        }
    }
}

void TRoadAdmission::turnHistoryLocked()
{
    const qint64 now = fHistoryClock.elapsed();
    if (now < fStepEndsMs)
        return;
    // A whole step without a new place leaves nothing taken lately.
    if (now < fStepEndsMs + HistoryStepMs)
        fTakenBefore = std::move(fTakenNow);
    else
        fTakenBefore.clear();
    fTakenNow.clear();
    fStepEndsMs = now + HistoryStepMs;
}
