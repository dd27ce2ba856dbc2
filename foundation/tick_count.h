// The process-wide millisecond clock that every time-out and heartbeat measures against.
#pragma once

#include <QElapsedTimer>
#include <QRecursiveMutex>

class TTickCount
{
public:
    TTickCount();

    // Milliseconds since the process clock was created; 0 when there is none.
    static qint64 getTickCount();
    // Wall-clock milliseconds since 1970-01-01 UTC.
    static qint64 msecSinceEpoch();

    static TTickCount* fCurrent;

private:
    QElapsedTimer fTimer;
    QRecursiveMutex fMutex;
};
