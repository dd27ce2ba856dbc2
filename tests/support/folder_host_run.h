// The real host service started by a test, and what a viewer and a panel get from it.
#pragma once

#include <QProcessEnvironment>
#include <QString>

#include <memory>

#include "startup_machine.h"

class TNotificationPanelModel;

namespace qovtest {

class ScreenViewer;

// The host service started with aEnvironment, taking viewers at aPort. Its end, unless end() came first: terminated,
// and its whole tree killed when it does not end in time.
class HostRun
{
public:
    HostRun(const QProcessEnvironment& aEnvironment, quint16 aPort);
    ~HostRun();
    HostRun(const HostRun&) = delete;
    HostRun& operator=(const HostRun&) = delete;

    StartedProgram& program() { return fProgram; }
    // True once its port takes connections, within aTimeout ms.
    bool waitListening(int aTimeout);
    // Terminates it; true when it ends normally within aTimeout ms.
    bool end(int aTimeout);

private:
    StartedProgram fProgram;
    const quint16 fPort;
};

// A viewer that logged on at aPort with aPassword and got a first whole picture of the test's display, which it then
// keeps open; null when it did not, with aFailure saying at which step.
std::unique_ptr<ScreenViewer> openPicture(quint16 aPort, const QString& aPassword, int aTimeout, QString& aFailure);

// Empty once aPanel shows aId, aPassword and one session with its screen mode, within aTimeout ms; otherwise what it
// showed.
QString panelShowsSession(TNotificationPanelModel& aPanel, const QString& aId, const QString& aPassword, int aTimeout);

} // namespace qovtest
