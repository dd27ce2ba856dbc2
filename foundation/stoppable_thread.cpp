// TStopSignal and TStoppableThread: stop requests that wake what pauses on them.
#include "stoppable_thread.h"

void TStopSignal::request()
{
    // Under the lock the pause waits on, so a request cannot fall between its test and its wait.
    QMutexLocker lock(&fMutex);
    fRequested = true;
    fCondition.wakeAll();
}

void TStopSignal::wake()
{
    QMutexLocker lock(&fMutex);
    fWoken = true;
    fCondition.wakeAll();
}

bool TStopSignal::pauseUntil(const QDeadlineTimer& aDeadline)
{
    QMutexLocker lock(&fMutex);
    while (!fRequested && !fWoken && !aDeadline.hasExpired())
        fCondition.wait(&fMutex, aDeadline);
    fWoken = false;
    return !fRequested;
}

TStoppableThread::TStoppableThread(QObject* aParent)
    : QThread(aParent)
{}

void TStoppableThread::requestStop()
{
    fStop.request();
    requestInterruption();
    stopRequested();
}

bool TStoppableThread::pauseCurrentThread(int aMs)
{
    QThread* current = QThread::currentThread();
    if (auto* stoppable = qobject_cast<TStoppableThread*>(current))
        return stoppable->pause(aMs);
    QThread::msleep(static_cast<unsigned long>(qMax(aMs, 0)));
    return !current->isInterruptionRequested();
}
