// TTraySupervisor: the tray's start, its link, its watch, and the end of both.
#include "tray_supervisor.h"

#include "common_utils.h"
#include "ipc_channel.h"
#include "ipc_manager.h"
#include "my_socket_base.h"
#include "process_utils_linux.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QRandomGenerator64>
#include <QScopeGuard>
#include <QThread>

TTraySupervisor::TTraySupervisor(TIpcManager& aLinks, std::function<void(TIpcChannel&)> aOnLinkEnd)
    : fManager(aLinks)
    , fOnLinkEnd(std::move(aOnLinkEnd))
{}

TTraySupervisor::~TTraySupervisor()
{
    stop();
}

void TTraySupervisor::start()
{
    if (fThread || fStop.isRequested())
        return;
    fThread.reset(QThread::create([this] { run(); }));
    fThread->start();
}

void TTraySupervisor::stop()
{
    fStop.request();
    // Bounded: a start in progress runs its course (at most StartTimeoutMs), the pauses end at once, and the tray
    // is gone at most KillDelayMs after it was told to end.
    if (fThread)
        fThread->wait();
    QList<TIpcChannel*> links;
    {
        QMutexLocker lock(&fLinksLock);
        links.swap(fLinks);
    }
    for (TIpcChannel* link : qAsConst(links))
        link->requestStop();
    const QDeadlineTimer deadline(LinkStopTimeoutMs);
    for (TIpcChannel* link : qAsConst(links)) {
        if (link->wait(deadline))
            delete link;
    }
}

void TTraySupervisor::run()
{
    const QString key = QString::number(QRandomGenerator64::global()->generate64());
    TChildProcess tray;
    if (!tray.startRole({QStringLiteral("-tray"), QStringLiteral("-ipc"), key}, StartTimeoutMs))
        return;
    const auto endTray = qScopeGuard([&tray] { tray.stop(KillDelayMs); });
    if (!fStop.pause(LinkDelayMs))
        return;

    const QString endpoint = TCommonUtils::ipcEndpointName(key);
    TIpcChannel* link = openLink(endpoint);
    QElapsedTimer sinceLink;
    sinceLink.start();
    for (;;) {
        // Until the tray ends, a stop comes or the link ends (its end wakes the wait); while there is no link, only
        // until it is due to be opened again.
        const bool linkDown = !link || link->isFinished();
        const qint64 wait = linkDown ? qMax<qint64>(LinkRetryMs - sinceLink.elapsed(), 0) : -1;
        if (tray.waitFinished(static_cast<int>(wait), fStop) || fStop.isRequested())
            return;
        if ((!link || link->isFinished()) && sinceLink.elapsed() >= LinkRetryMs) {
            link = openLink(endpoint);
            sinceLink.restart();
        }
    }
}

TIpcChannel* TTraySupervisor::openLink(const QString& aEndpoint)
{
    auto* link = new TIpcChannel(TMySocketBase::NoDescriptor, aEndpoint);
    // Its signals and its end belong to the main thread, which outlives this one.
    link->moveToThread(qApp->thread());
    QObject::connect(link, &TIpcChannel::disconnectEvent, &fManager, fOnLinkEnd, Qt::DirectConnection);
    QObject::connect(link, &TIpcChannel::process, &fManager, &TIpcManager::process, Qt::DirectConnection);
    // The link's end wakes the watch, which opens it again; links are freed only after their thread has ended.
    const auto wakeWatch = [this] { fStop.wake(); };
    QObject::connect(link, &QThread::finished, link, wakeWatch, Qt::DirectConnection);
    QMutexLocker lock(&fLinksLock);
    // A link whose thread has ended has been taken off the manager by its end handler: it is freed now.
    const QList<TIpcChannel*> opened = fLinks;
    for (TIpcChannel* old : opened) {
        if (old->isFinished() && fLinks.removeOne(old))
            delete old;
    }
    if (fStop.isRequested() || !fManager.addChannel(link)) {
        delete link;
        return nullptr;
    }
    fLinks.append(link);
    link->start();
    return link;
}
