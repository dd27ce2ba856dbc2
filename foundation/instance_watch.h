// The watch that ends a tray or work process once neither a settings process nor a host service is alive.
#pragma once

#include <QString>

#include "stoppable_thread.h"

// Every 2000 ms it probes the settings marker of this user, then the machine-wide host marker (each for up to
// 5000 ms, both always; a heartbeat that moved since the previous check takes one reading); three dead checks in a
// row ask the application to quit (queued) and end the watch.
// Owner: the role's module, which starts it once. Stop: requestStop(), which ends a pause and a probe at once.
// Awaited by: the destructor (so the owner's end awaits it).
class TInstanceWatch : public TStoppableThread
{
    Q_OBJECT
public:
    static constexpr int CheckInterval = 2000;
    static constexpr int ProbeTimeout = 5000;
    static constexpr int DeadChecksToQuit = 3;

    explicit TInstanceWatch(QObject* aParent = nullptr);
    ~TInstanceWatch() override;

    // The markers watched; by default the settings marker of this user and the machine-wide host marker.
    void setMarkerNames(const QStringList& aNames) { fMarkerNames = aNames; }
    QStringList markerNames() const { return fMarkerNames; }

signals:
    // After every check, on the watch's thread.
    void checked(bool aAnyAlive);
    // Emitted on the watch's thread just before it asks the application to quit.
    void allMarkersDead();

protected:
    void run() override;

private:
    QStringList fMarkerNames;
};
