// Another user of the machine squats on every local endpoint name of the real program, played for real under a uid
// of its own: it holds the settings endpoint's name before the host starts, and binds the name of every tray and
// work process the moment their command lines show it, in the shared temporary folder and (in vain) in the private
// one. Neither keeps a viewer from the picture nor blanks the panel, and nothing of ours ever reaches it.
#include <QtTest>

#include <QApplication>

#include <memory>

#include <unistd.h>

#include "app_instance_thread.h"
#include "common_utils.h"
#include "folder_host_run.h"
#include "ipc_manager.h"
#include "local_endpoint.h"
#include "notification_panel_model.h"
#include "road_process.h"
#include "screen_viewer.h"
#include "settings_link.h"
#include "startup_machine.h"
#include "stranger_peer.h"
#include "test_support.h"

using namespace qovtest::settingslink;
using qovtest::Stranger;

namespace {

constexpr int StartWait = 20000;
// A status reaches a panel at its next poll, every 3000 ms.
constexpr int PollWait = 10000;
const QString ShownId = QStringLiteral("987-654-321-098");

QString ipcValue(qint64 aPid)
{
    const QStringList arguments = qovtest::processArguments(aPid);
    return arguments.value(arguments.indexOf(QStringLiteral("-ipc")) + 1);
}

} // namespace

class TestEndpointSquatter : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void squatterStopsNothing();
};

void TestEndpointSquatter::initTestCase()
{
    const QString reason = Stranger::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    QVERIFY(Stranger::openSharedFolder());
}

void TestEndpointSquatter::squatterStopsNothing()
{
    qovtest::IsolatedEnv env;
    QVERIFY(QDir().mkpath(env.configDir()));
    const quint16 port = qovtest::freePort();
    // Internet-ID on with an ID and a known password, so that the panel has both to show.
    QVERIFY(writeBaseline(env.configDir() + THostOpt::OptionsFileName, port, qovtest::freePort(), true));
    // This test speaks as the host's user, so that its panel finds the host as the tray's panel does.
    qputenv("USER", env.user().toLocal8Bit());
    const QString settingsName =
        TAppInstanceThread::correctMutexName(TAppInstanceThread::Ipc_QOV_User_Agent + env.user());

    Stranger squatter;
    const QStringList folders {QDir::tempPath(), TLocalEndpoint::folder()};
    QVERIFY2(squatter.squat(::getpid(), folders, {settingsName}), qPrintable(squatter.report()));
    QCOMPARE(squatter.bound(), QStringList {Stranger::sharedPath(settingsName)});

    qovtest::HostRun hostRun(env.environment(qEnvironmentVariable("DISPLAY")), port);
    qovtest::StartedProgram& host = hostRun.program();
    QVERIFY2(hostRun.waitListening(StartWait), qPrintable(host.errorOutput()));

    // A viewer logs on and gets frames of the real screen through the work process that the host started for it.
    QString failure;
    const auto viewer = qovtest::openPicture(port, BaselinePassword, StartWait, failure);
    QVERIFY2(viewer, qPrintable(failure + host.errorOutput() + squatter.report()));

    // The panel, linked to the host as the tray's panel is, shows the Internet-ID, the password and the session with
    // its screen mode.
    TIpcManager trayLink;
    TNotificationPanelModel panel(trayLink);
    panel.start();
    failure = qovtest::panelShowsSession(panel, ShownId, BaselinePassword, PollWait);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    // The squatter was there first each time: it bound the settings, tray and work names in the shared folder and
    // was kept out of the private one. One work process served the whole time, and nothing of ours reached it.
    const qint64 tray = qovtest::findDescendant(host.pid(), {QStringLiteral("-tray"), QStringLiteral("-ipc")});
    const qint64 work = qovtest::findDescendant(host.pid(), {QStringLiteral("-work"), QStringLiteral("-ipc")});
    QVERIFY(tray != 0 && work != 0);
    const QStringList names {settingsName, TCommonUtils::ipcEndpointName(ipcValue(tray)),
                             TCommonUtils::ipcEndpointName(ipcValue(work))};
    QStringList shared;
    QStringList kept;
    for (const QString& name : qAsConst(names)) {
        shared.append(Stranger::sharedPath(name));
        kept.append(TLocalEndpoint::path(name) + QStringLiteral(" EACCES"));
    }
    const auto sorted = [](QStringList aList) {
        aList.sort();
        return aList;
    };
    QTRY_COMPARE_WITH_TIMEOUT(sorted(squatter.bound()), sorted(shared), StartWait);
    QCOMPARE(sorted(squatter.denied()), sorted(kept));
    QCOMPARE(squatter.linksAccepted(), 0);
    QCOMPARE(squatter.received(), QByteArray());
    const QString output = host.errorOutput();
    QVERIFY2(!output.contains(QStringLiteral("by another user"))
                 && !output.contains(QStringLiteral("cannot be kept private")),
             qPrintable(output));
    QVERIFY(host.isRunning());
}

int main(int argc, char** argv)
{
    if (qovtest::isStrangerCall(argc, argv))
        return qovtest::runStranger(argc, argv);
    QApplication app(argc, argv);
    TestEndpointSquatter test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_endpoint_squatter.moc"
