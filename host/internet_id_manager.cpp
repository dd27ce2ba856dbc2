// TInternetIdManager: starts, restarts and stops the control connection and keeps the check-IP map.
#include "internet_id_manager.h"

#include "connection_road.h"
#include "internet_id_ctrl_thread.h"
#include "internet_id_work_thread.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <algorithm>

namespace {

// A control thread is deleted only once it has fully ended, wherever its last owner lets go of it.
void deleteCtrlThread(TInternetIdCtrlThread* aThread)
{
    aThread->requestStop();
    aThread->wait();
    delete aThread;
}

} // namespace

TInternetIdManager::TInternetIdManager(QObject* aParent)
    : QObject(aParent)
{
}

TInternetIdManager::~TInternetIdManager()
{
    // Normally stopped already; whatever still runs is ended before the objects it uses go away.
    std::vector<TCtrlThreadPtr> threads;
    {
        QMutexLocker lock(&fMutex);
        fStopRequested = true;
        fRoad = nullptr;
        threads.swap(fCtrlThreads);
    }
    // The control threads first, each awaited: none can start a work connection after this.
    threads.clear();
    // A work thread leaves its list here as its last step; the manager may not go before every one has.
    stopWorkConnections(WorkStopTimeoutMs);
}

void TInternetIdManager::setSettings(THostOptInternetId& aSettings)
{
    QMutexLocker lock(&fMutex);
    fSettings.assign(aSettings);
}

void TInternetIdManager::startIdConnection()
{
    if (fDisabled)
        return;
    QMutexLocker lock(&fMutex);
    if (!fCtrlThreads.empty())
        return;
    fStopRequested = false;
    initCtrlThread(QString())->start();
}

void TInternetIdManager::stopIdConnection()
{
    if (fDisabled)
        return;
    for (;;) {
        std::vector<TCtrlThreadPtr> threads;
        {
            QMutexLocker lock(&fMutex);
            fStopRequested = true;
            if (fCtrlThreads.empty())
                return;
            threads = fCtrlThreads;
            for (const TCtrlThreadPtr& thread : threads)
                thread->requestStop();
        }
        // Waited for without the lock: a work connection that the thread started may need it meanwhile.
        for (const TCtrlThreadPtr& thread : threads)
            thread->wait();
        QMutexLocker lock(&fMutex);
        for (const TCtrlThreadPtr& thread : threads)
            unlist(thread.get());
    }
}

TInternetIdCtrlThread* TInternetIdManager::initCtrlThread(QString aRedirectAddress)
{
    TCtrlThreadPtr thread(new TInternetIdCtrlThread(*this, aRedirectAddress), deleteCtrlThread);
    thread->moveToThread(this->thread());
    fCtrlThreads.push_back(thread);
    // Queued to the main thread. The handler holds the thread only weakly: a stop may have deleted it by then.
    const std::weak_ptr<TInternetIdCtrlThread> weak = thread;
    connect(thread.get(), &QThread::finished, this, [this, weak] { ctrlThreadFinishedHandler(weak); });
    return thread.get();
}

void TInternetIdManager::ctrlThreadFinishedHandler(const std::weak_ptr<TInternetIdCtrlThread>& aThread)
{
    const TCtrlThreadPtr thread = aThread.lock();
    if (!thread)
        return;
    thread->wait();
    QMutexLocker lock(&fMutex);
    if (!unlist(thread.get()))
        return;
    const QString redirect = thread->redirectTarget();
    if (!fStopRequested)
        initCtrlThread(redirect)->start();
}

bool TInternetIdManager::unlist(const TInternetIdCtrlThread* aThread)
{
    const auto it = std::find_if(fCtrlThreads.begin(), fCtrlThreads.end(),
                                 [aThread](const TCtrlThreadPtr& listed) { return listed.get() == aThread; });
    if (it == fCtrlThreads.end())
        return false;
    fCtrlThreads.erase(it);
    return true;
}

void TInternetIdManager::setRoad(TConnectionRoad* aRoad)
{
    QMutexLocker lock(&fMutex);
    fRoad = aRoad;
}

void TInternetIdManager::unsetRoad(const TConnectionRoad* aRoad)
{
    QMutexLocker lock(&fMutex);
    if (fRoad == aRoad)
        fRoad = nullptr;
}

bool TInternetIdManager::serveRelayed(TMySocketBase& aSocket)
{
    TConnectionRoad* road = nullptr;
    {
        QMutexLocker lock(&fMutex);
        road = fRoad;
    }
    if (!road)
        return false;
    road->run(aSocket);
    return true;
}

void TInternetIdManager::startWorkConnection(bool aDefaultServer, const QString& aAddress, int aPort,
                                             const QString& aPinHash)
{
    auto* work = new TInternetIdWorkThread(*this, aDefaultServer, aAddress, aPort, aPinHash);
    work->moveToThread(thread());
    connect(work, &QThread::finished, work, &QObject::deleteLater);
    {
        QMutexLocker lock(&fMutex);
        fWorkThreads.push_back(work);
    }
    work->start();
}

void TInternetIdManager::removeWorkThread(TInternetIdWorkThread* aThread)
{
    QMutexLocker lock(&fMutex);
    fWorkThreads.erase(std::remove(fWorkThreads.begin(), fWorkThreads.end(), aThread), fWorkThreads.end());
    fWorkThreadLeft.wake();
}

bool TInternetIdManager::stopWorkConnections(int aTimeoutMs)
{
    {
        QMutexLocker lock(&fMutex);
        for (TInternetIdWorkThread* thread : fWorkThreads)
            thread->requestStop();
    }
    // The list is watched rather than the threads awaited: a thread may be freed at any moment after it left.
    const QDeadlineTimer deadline(aTimeoutMs);
    for (;;) {
        {
            QMutexLocker lock(&fMutex);
            if (fWorkThreads.empty())
                return true;
        }
        if (deadline.hasExpired())
            return false;
        fWorkThreadLeft.pauseUntil(deadline);
    }
}

bool TInternetIdManager::getActive()
{
    QMutexLocker lock(&fMutex);
    return !fCtrlThreads.empty();
}

bool TInternetIdManager::getEnabled()
{
    QMutexLocker lock(&fMutex);
    return fSettings.use_internet_id;
}

bool TInternetIdManager::getConnected()
{
    QMutexLocker lock(&fMutex);
    return std::any_of(fCtrlThreads.begin(), fCtrlThreads.end(),
                       [](const TCtrlThreadPtr& thread) { return thread->isIdConnected(); });
}

bool TInternetIdManager::getConnecting()
{
    QMutexLocker lock(&fMutex);
    return std::any_of(fCtrlThreads.begin(), fCtrlThreads.end(),
                       [](const TCtrlThreadPtr& thread) { return thread->isIdConnecting(); });
}

QString TInternetIdManager::getInternetId()
{
    QMutexLocker lock(&fMutex);
    return fSettings.internet_id;
}

bool TInternetIdManager::setCheckIpValue(const QString& aKey, const QString& aValue, const QString& aSource)
{
    QMutexLocker lock(&fMutex);
    return fCheckIpMap.set(aKey, aValue, aSource);
}

QString TInternetIdManager::checkIpValue(const QString& aKey, bool* aFound)
{
    QMutexLocker lock(&fMutex);
    return fCheckIpMap.value(aKey, aFound);
}

void TInternetIdManager::clearCheckIpMap()
{
    QMutexLocker lock(&fMutex);
    fCheckIpMap.clear();
}
