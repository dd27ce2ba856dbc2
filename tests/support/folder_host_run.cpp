// The real host service started by a test, and what a viewer and a panel get from it.
#include "folder_host_run.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QtTest>

#include "capture_support.h"
#include "notification_panel_model.h"
#include "road_process.h"
#include "screen_viewer.h"
#include "viewer_client.h"

namespace qovtest {

namespace {
// How long the host is given for its normal end before its tree is killed.
constexpr int EndWait = 15000;
// How often a viewer asks for screen data meanwhile, so that the host keeps it.
constexpr int KeepAliveMs = 5000;
} // namespace

// The program is set up with no arguments and the given environment; the constructor does not
// start it.
HostRun::HostRun(const QProcessEnvironment& aEnvironment, quint16 aPort)
    : fProgram({}, aEnvironment)
    , fPort(aPort)
{}

HostRun::~HostRun()
{
    // Only a program still running is ended: first a normal end within EndWait, and its tree is
    // killed only when that fails.
    if (fProgram.isRunning() && !end(EndWait))
        killTree(fProgram.pid());
}

bool HostRun::waitListening(int aTimeout)
{
    // Each try opens a fresh probe socket with a 200 ms connect wait; a program that exits also
    // stops the wait, and the last isRunning() check turns that case into false.
    return QTest::qWaitFor(
               [this] {
                   QTcpSocket probe;
                   probe.connectToHost(QHostAddress::LocalHost, fPort);
                   return probe.waitForConnected(200) || !fProgram.isRunning();
               },
               aTimeout)
        && fProgram.isRunning();
}

bool HostRun::end(int aTimeout)
{
    fProgram.terminate();
    return fProgram.waitForNormalExit(aTimeout);
}

std::unique_ptr<ScreenViewer> openPicture(quint16 aPort, const QString& aPassword, int aTimeout, QString& aFailure)
{
    const ViewerLogon logon = logOn(aPort, aPassword);
    if (!logon.ok) {
        aFailure = QStringLiteral("logon: ") + logon.failure;
        return nullptr;
    }
    auto viewer = std::make_unique<ScreenViewer>(aPort, logon);
    viewer->setKeepAlive(KeepAliveMs);
    if (!viewer->open()) {
        aFailure = QStringLiteral("screen channel: ") + viewer->failure();
        return nullptr;
    }
    const DisplayPtr display = openTestDisplay(qEnvironmentVariable("DISPLAY"));
    if (!display) {
        aFailure = QStringLiteral("no display");
        return nullptr;
    }
    fillRootRect(display.get(), QRect(40, 40, 600, 300), qRgb(20, 160, 90));
    // The reference is a lambda, so each call grabs the root as it is at that moment through the
    // display connection opened above.
    if (!viewer->pumpUntilCanvas([&display] { return grabRootReference(display.get()); }, aTimeout)) {
        aFailure = QStringLiteral("picture: ") + viewer->failure();
        return nullptr;
    }
    return viewer;
}

QString panelShowsSession(TNotificationPanelModel& aPanel, const QString& aId, const QString& aPassword, int aTimeout)
{
    const auto shows = [&] {
        // Both texts must match, and there must be exactly two rows: the session first, then its
        // mode.
        return aPanel.internetIdText() == aId && aPanel.passwordText() == aPassword && aPanel.rowCount() == 2
            && aPanel.rows().at(0).kind == TNotificationPanelModel::RowSession
            && aPanel.rows().at(1).kind == TNotificationPanelModel::RowMode;
    };
    if (QTest::qWaitFor(shows, aTimeout))
        return QString();
    // After the timeout, reports what the panel shows at that moment, for the test's failure
    // message.
    return QStringLiteral("the panel shows Internet-ID \"%1\", password \"%2\" and %3 rows")
        .arg(aPanel.internetIdText(), aPanel.passwordText())
        .arg(aPanel.rowCount());
}

} // namespace qovtest
