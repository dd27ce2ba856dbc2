// The hand-off between the capture thread and the screen stream, and the capture's wake.
#include "screen_capture.h"

#include <QMutexLocker>
#include <QScopeGuard>

TScreenCapture::TScreenCapture(QObject* aParent)
    : TStoppableThread(aParent)
{
    // Emitted on the capture thread as its run ends, whichever subclass runs.
    connect(
        this, &QThread::finished, this,
        [this] {
            QMutexLocker lock(&fLock);
            fEnded = true;
            if (fTaker)
                fTaker->wake();
            // Called under the lock, so a watcher that takes itself away meanwhile waits for the call to end.
            if (fOnEnd)
                fOnEnd();
        },
        Qt::DirectConnection);
}

void TScreenCapture::setEndWatch(std::function<void()> aOnEnd)
{
    QMutexLocker lock(&fLock);
    fOnEnd = std::move(aOnEnd);
    if (fEnded && fOnEnd)
        fOnEnd();
}

bool TScreenCapture::hasEnded() const
{
    QMutexLocker lock(&fLock);
    return fEnded;
}

bool TScreenCapture::takeFrames(QByteArray& aRecords, int aWaitMs, TStopSignal& aStop)
{
    aRecords.clear();
    QMutexLocker lock(&fLock);
    if (!awaitAsTaker(
            lock, [this] { return fFrameReady; }, QDeadlineTimer(qMax(aWaitMs, 0)), aStop))
        return false;
    fFrameReady = false;
    aRecords.swap(fFrameBuffer);
    if (!aRecords.isEmpty()) {
        // The capture goes on with its next pass while these records travel.
        fFrameTaken = true;
        wakePause();
    }
    return true;
}

bool TScreenCapture::awaitFirstPass(int aWaitMs, TStopSignal& aStop)
{
    QMutexLocker lock(&fLock);
    awaitAsTaker(
        lock, [this] { return fHandedOver || fEnded; }, QDeadlineTimer(qMax(aWaitMs, 0)), aStop);
    return fHandedOver;
}

bool TScreenCapture::awaitAsTaker(QMutexLocker& aLock, const std::function<bool()>& aDone,
                                  const QDeadlineTimer& aDeadline, TStopSignal& aStop)
{
    fTaker = &aStop;
    const auto leave = qScopeGuard([this] { fTaker = nullptr; }); // runs under the lock
    while (!aDone()) {
        if (aDeadline.hasExpired() || aStop.isRequested())
            return false;
        aLock.unlock();
        const bool going = aStop.pauseUntil(aDeadline);
        aLock.relock();
        if (!going)
            return false;
    }
    return true;
}

void TScreenCapture::wake()
{
    {
        QMutexLocker lock(&fLock);
        fWakePending = true;
    }
    wakePause();
    wakeRequested();
}

bool TScreenCapture::isWakePending() const
{
    QMutexLocker lock(&fLock);
    return fWakePending;
}

bool TScreenCapture::isWaitingForStream() const
{
    QMutexLocker lock(&fLock);
    return fWaitingForStream;
}

bool TScreenCapture::awaitWake(int aMs)
{
    return takeFlag(fWakePending, QDeadlineTimer(qMax(aMs, 0)));
}

bool TScreenCapture::handOver(QByteArray& aRecords)
{
    {
        QMutexLocker lock(&fLock);
        if (fFrameBuffer.isEmpty())
            fFrameBuffer.swap(aRecords);
        else
            fFrameBuffer.append(aRecords);
        aRecords.clear();
        fFrameReady = true;
        fHandedOver = true;
        if (fTaker)
            fTaker->wake();
        fWaitingForStream = !fFrameTaken;
    }
    const bool taken = takeFlag(fFrameTaken, QDeadlineTimer(QDeadlineTimer::Forever));
    QMutexLocker lock(&fLock);
    fWaitingForStream = false;
    return taken;
}

bool TScreenCapture::takeFlag(bool& aFlag, const QDeadlineTimer& aDeadline)
{
    for (;;) {
        {
            QMutexLocker lock(&fLock);
            if (aFlag) {
                aFlag = false;
                return true;
            }
        }
        // Both flags wake this thread's pause when they are set, so a pause that ends finds its flag set, its
        // deadline passed, a stop, or the other flag (and then pauses again).
        if (aDeadline.hasExpired() || !pauseUntil(aDeadline))
            return false;
    }
}
