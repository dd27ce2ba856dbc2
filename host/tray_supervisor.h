// The host service's tray process: started once, its link opened a second later and kept while the tray runs.
#pragma once

#include <QList>
#include <QMutex>
#include <QString>

#include <functional>
#include <memory>

#include "stoppable_thread.h"

class QThread;
class TIpcChannel;
class TIpcManager;

// Starts the tray process ("-tray -ipc key") on a thread made from a callable, opens the tray link to it about
// LinkDelayMs later and watches it; a link that could not be made or that dropped is opened again while the tray
// runs, since a tray without a link could not tell the host to quit. A tray that ends is not restarted. The watch
// wakes only for the tray's end, the link's end, a link that is due again and the stop.
// Owner: the host module, which starts it once. Stop request: requestStop(), from any thread, also before
// start(): every pause ends at once and the tray process is ended (terminated, and killed KillDelayMs later).
// Awaited by: stop() (and the destructor), which then ends the tray links it opened and frees them.
class TTraySupervisor
{
public:
    static constexpr int StartTimeoutMs = 10000;
    // From the tray's start to its link: time for the tray to listen.
    static constexpr int LinkDelayMs = 1000;
    static constexpr int LinkRetryMs = 1000;
    static constexpr int KillDelayMs = 1000;
    // How long stop() gives the tray links to end; one that has not by then is left to the manager's own end.
    static constexpr int LinkStopTimeoutMs = 8000;

    // aLinks: the manager that serves the tray links; aOnLinkEnd: its owner's handler of a link that ends, which
    // takes the link off the manager.
    TTraySupervisor(TIpcManager& aLinks, std::function<void(TIpcChannel&)> aOnLinkEnd);
    ~TTraySupervisor();
    Q_DISABLE_COPY(TTraySupervisor)

    // Once; nothing happens after a stop request.
    void start();
    void requestStop() { fStop.request(); }
    void stop();

private:
    void run();
    // A new tray link to aEndpoint, listed here; null once a stop was requested.
    TIpcChannel* openLink(const QString& aEndpoint);

    TIpcManager& fManager;
    const std::function<void(TIpcChannel&)> fOnLinkEnd;
    TStopSignal fStop;
    std::unique_ptr<QThread> fThread;
    // Every tray link opened: one whose thread has ended is freed when the next one is opened, the rest by stop().
    QMutex fLinksLock;
    QList<TIpcChannel*> fLinks;
};
