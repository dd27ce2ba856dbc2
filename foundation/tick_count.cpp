// The process clock, created during static initialisation and never freed.
#include "tick_count.h"

#include <QDateTime>
#include <QMutexLocker>

TTickCount::TTickCount()
{
    fTimer.start();
}

TTickCount* TTickCount::fCurrent = new TTickCount();

qint64 TTickCount::getTickCount()
{
    TTickCount* clock = fCurrent;
    if (!clock)
        return 0;
    QMutexLocker lock(&clock->fMutex);
    return clock->fTimer.elapsed();
}

qint64 TTickCount::msecSinceEpoch()
{
    return QDateTime::currentMSecsSinceEpoch();
}
