// TRoadAdmission: places on the road, room made by ending the oldest, and the deadline.
#include "road_admission.h"

#include <QHash>
#include <QMutexLocker>

#include <algorithm>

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
    }
    fDeadlineTimer.setInterval(checkInterval(aLimits.deadlineMs));
}

TRoadAdmission::TLimits TRoadAdmission::limits() const
{
    QMutexLocker lock(&fMutex);
    return fLimits;
}

bool TRoadAdmission::admit(const QThread* aConnection, const QString& aSource, std::function<void()> aStop)
{
    QMutexLocker lock(&fMutex);
    endOverdueLocked();
    if (!makeRoomLocked(aSource))
        return false;
    fEntries.push_back(TEntry { aConnection, aSource, QDeadlineTimer(fLimits.deadlineMs), std::move(aStop) });
    // The first on the road starts the timer, on the thread it belongs to (a call left queued when this object
    // goes is dropped with it).
    if (fEntries.size() == 1)
        QMetaObject::invokeMethod(this, &TRoadAdmission::armDeadlineTimer, Qt::QueuedConnection);
    return true;
}

void TRoadAdmission::leave(const QThread* aConnection)
{
    QMutexLocker lock(&fMutex);
    fEntries.remove_if([aConnection](const TEntry& aEntry) { return aEntry.connection == aConnection; });
}

void TRoadAdmission::holdDeadline(const QThread* aConnection)
{
    QMutexLocker lock(&fMutex);
    if (TEntry* entry = findLocked(aConnection))
        entry->held = true;
}

void TRoadAdmission::renewDeadline(const QThread* aConnection)
{
    QMutexLocker lock(&fMutex);
    if (TEntry* entry = findLocked(aConnection)) {
        entry->held = false;
        entry->deadline = QDeadlineTimer(fLimits.deadlineMs);
    }
}

TRoadAdmission::TEntry* TRoadAdmission::findLocked(const QThread* aConnection)
{
    const auto it = std::find_if(fEntries.begin(), fEntries.end(),
                                 [aConnection](const TEntry& aEntry) { return aEntry.connection == aConnection; });
    return it == fEntries.end() ? nullptr : &*it;
}

bool TRoadAdmission::isListed(const QThread* aConnection) const
{
    QMutexLocker lock(&fMutex);
    return std::any_of(fEntries.begin(), fEntries.end(),
                       [aConnection](const TEntry& aEntry) { return aEntry.connection == aConnection; });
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

bool TRoadAdmission::makeRoomLocked(const QString& aSource)
{
    // Connections that were ended still hold their threads until they have gone: they bound the road too.
    if (countLocked(&aSource, true) >= 2 * fLimits.perSource || countLocked(nullptr, true) >= 2 * fLimits.total)
        return false;

    QString crowded;
    if (countLocked(&aSource, false) >= fLimits.perSource) {
        crowded = aSource;
    } else if (countLocked(nullptr, false) >= fLimits.total) {
        QHash<QString, int> perSource;
        for (const TEntry& entry : fEntries) {
            if (!entry.ending)
                ++perSource[entry.source];
        }
        int most = 0;
        for (auto it = perSource.cbegin(); it != perSource.cend(); ++it) {
            if (it.value() > most) {
                most = it.value();
                crowded = it.key();
            }
        }
    } else {
        return true;
    }
    const auto oldest = std::find_if(fEntries.begin(), fEntries.end(), [&crowded](const TEntry& aEntry) {
        return !aEntry.ending && aEntry.source == crowded;
    });
    if (oldest != fEntries.end())
        endLocked(*oldest);
    return true;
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
