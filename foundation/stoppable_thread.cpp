// TStopSignal and TStoppableThread: stop requests that wake what pauses on them.
#include "stoppable_thread.h"

#include "wake_descriptor.h"

#include <poll.h>

#include <cerrno>
#include <climits>

namespace {

// Without a wake descriptor a wait on descriptors looks at the stop this often.
constexpr int StopCheckMs = 50;

} // namespace

TStopSignal::TStopSignal() = default;
TStopSignal::~TStopSignal() = default;

void TStopSignal::request()
{
    // Under the lock the pause waits on, so a request cannot fall between its test and its wait.
    QMutexLocker lock(&fMutex);
    fRequested = true;
    fCondition.wakeAll();
    signalDescriptor();
}

void TStopSignal::wake()
{
    QMutexLocker lock(&fMutex);
    fWoken = true;
    fCondition.wakeAll();
    signalDescriptor();
}

bool TStopSignal::pauseUntil(const QDeadlineTimer& aDeadline)
{
    QMutexLocker lock(&fMutex);
    while (!fRequested && !fWoken && !aDeadline.hasExpired())
        fCondition.wait(&fMutex, aDeadline);
    if (fWoken) {
        fWoken = false;
        drainDescriptor();
    }
    return !fRequested;
}

bool TStopSignal::waitReadable(int aDescriptor, const QDeadlineTimer& aDeadline)
{
    int wakeFd = -1;
    {
        QMutexLocker lock(&fMutex);
        if (fRequested || fWoken) {
            fWoken = false;
            drainDescriptor();
            return false;
        }
        wakeFd = wakeDescriptor();
    }
    // A stop or a wake that comes from here on leaves the wake descriptor readable, so poll sees it.
    pollfd fds[2] = {{aDescriptor, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const nfds_t count = wakeFd >= 0 ? 2 : 1;
    bool readable = false;
    for (;;) {
        qint64 left = aDeadline.remainingTime(); // -1: no limit
        // Without a wake descriptor (none could be made) the stop is looked at between slices.
        if (wakeFd < 0)
            left = left < 0 ? StopCheckMs : qMin<qint64>(left, StopCheckMs);
        const int ready = ::poll(fds, count, static_cast<int>(qMin<qint64>(left, INT_MAX)));
        if (ready < 0 && errno == EINTR)
            continue;
        readable = ready > 0 && fds[0].revents != 0;
        const bool sliceOver = ready == 0 && wakeFd < 0 && !aDeadline.hasExpired() && !isRequested();
        if (!sliceOver)
            break;
    }
    QMutexLocker lock(&fMutex);
    fWoken = false;
    drainDescriptor();
    return readable && !fRequested;
}

int TStopSignal::wakeDescriptor()
{
    // One the process could not make is tried again by the next wait.
    if (!fWake || !fWake->isValid())
        fWake = std::make_unique<TWakeDescriptor>();
    return fWake->descriptor();
}

void TStopSignal::signalDescriptor()
{
    if (fWake)
        fWake->ring();
}

void TStopSignal::drainDescriptor()
{
    if (fWake && !fRequested)
        fWake->drain();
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
