// The real host service with the tray process it starts, under a system tray: what the panel shows of the host,
// a logged-on viewer and its end, a new password, Quit from the tray icon's menu, and the tray's end once the host
// is gone. The panel of the other process is reached through real X events, at the places where a panel laid out
// in this test (with the same status) has its parts.
#include <QtTest>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QTcpSocket>
#include <QToolButton>
#include <QTranslator>
#include <QTreeWidget>

#include <memory>

#include <signal.h>

#include "app_instance_thread.h"
#include "global_const.h"
#include "notification_panel.h"
#include "road_process.h"
#include "screen_viewer.h"
#include "settings_link.h"
#include "startup_machine.h"
#include "test_support.h"
#include "tray_support.h"
#include "viewer_client.h"

using namespace qovtest::settingslink;

namespace {
constexpr int StartMs = 20000;
constexpr int LinkMs = 10000;
// A status reaches a panel at its next poll, every 3000 ms.
constexpr int PollMs = 10000;
const QString ShownId = QStringLiteral("987-654-321-098");
} // namespace

class TestNotificationPanelHost : public QObject
{
    Q_OBJECT

private:
    // Starts the host service on the baseline options; true once viewers can connect and its tray's panel
    // is on screen, laid out like the twin.
    bool startHost()
    {
        fHost = std::make_unique<QProcess>();
        fHost->setProcessEnvironment(fEnv.environment(qEnvironmentVariable("DISPLAY")));
        fHost->setProcessChannelMode(QProcess::ForwardedChannels);
        fHost->start(qovtest::hostBinary(), QStringList());
        if (!fHost->waitForStarted(5000))
            return false;
        const bool listening = QTest::qWaitFor(
            [this] {
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, fPort);
                return probe.waitForConnected(200);
            },
            StartMs);
        if (!listening)
            return false;
        // The host's markers are up now: a twin made from here on finds the host as the tray's panel does.
        if (!fTwin)
            fTwin = std::make_unique<qovtest::PanelTwin>();
        const auto trayStarted = [this] {
            return (fTrayPid = qovtest::findDescendant(fHost->processId(), {"-tray"})) != 0;
        };
        if (!QTest::qWaitFor(trayStarted, StartMs))
            return false;
        fPanel = qovtest::waitForWindowOf(fTrayPid, fTwin->panel().windowTitle(), StartMs);
        return fPanel != 0;
    }
    void stopHost()
    {
        if (fHost && fHost->state() != QProcess::NotRunning) {
            qovtest::killTree(fHost->processId());
            fHost->waitForFinished(5000);
        }
        fHost.reset();
    }
    // The other panel and the twin show the same, so they have the same size.
    void expectPanelsAgree()
    {
        QSize seen;
        const bool agree = QTest::qWaitFor(
            [&] { return (seen = qovtest::windowGeometry(fPanel).size()) == fTwin->panel().size(); }, PollMs);
        QVERIFY2(agree, qPrintable(QStringLiteral("the tray's panel is %1 by %2, this test's %3 by %4")
                                       .arg(seen.width()).arg(seen.height())
                                       .arg(fTwin->panel().width()).arg(fTwin->panel().height())));
    }
    void clickPanel(const QPoint& aOffset) { fPointer.click(qovtest::windowGeometry(fPanel).topLeft() + aOffset); }
    // Presses the copy control until the clipboard shows aExpected (the other panel takes it at its next poll).
    bool copiedBecomes(const char* aControl, const QString& aExpected)
    {
        return QTest::qWaitFor(
            [&] {
                clickPanel(fTwin->offsetOf(aControl));
                return QTest::qWaitFor([&] { return QGuiApplication::clipboard()->text() == aExpected; }, 1000);
            },
            PollMs);
    }
    QString twinText(const char* aLabel)
    {
        return fTwin->panel().findChild<QLabel*>(QLatin1String(aLabel))->text();
    }
    QTreeWidget* twinList() { return fTwin->panel().findChild<QTreeWidget*>(QStringLiteral("twSessions")); }

    qovtest::IsolatedEnv fEnv;
    QString fFile;
    quint16 fPort = 0;
    QTranslator fTranslator;
    std::unique_ptr<qovtest::SystemTray> fSystemTray;
    std::unique_ptr<qovtest::PanelTwin> fTwin;
    qovtest::XPointer fPointer;
    std::unique_ptr<QProcess> fHost;
    qint64 fTrayPid = 0;
    qulonglong fPanel = 0;

private slots:
    void initTestCase()
    {
        QVERIFY(fPointer.isOpen());
        QVERIFY(fTranslator.load(QStringLiteral(":/i18n/qov/host_qov_en.qm")));
        QCoreApplication::installTranslator(&fTranslator);
        fSystemTray = std::make_unique<qovtest::SystemTray>();
        QVERIFY(fSystemTray->isReady());
        QVERIFY(QDir().mkpath(fEnv.configDir()));
        fFile = fEnv.configDir() + THostOpt::OptionsFileName;
        fPort = qovtest::freePort();
        // Internet-ID on with an ID, so the host makes no identity of its own; its server is a closed port.
        QVERIFY(writeBaseline(fFile, fPort, qovtest::freePort(), true));
        // The test speaks as the host's user, so the twin finds the host as the tray's panel does.
        qputenv("USER", fEnv.user().toLatin1());
        QVERIFY(startHost());
        QTRY_COMPARE_WITH_TIMEOUT(twinText("lbPassword"), BaselinePassword, PollMs);
        QVERIFY(fTwin->settle(LinkMs));
        expectPanelsAgree();
    }

    void cleanupTestCase()
    {
        fTwin.reset();
        stopHost();
    }

    // The panel shows the Internet-ID and the password that the host's options hold.
    void showsHostsIdAndPassword()
    {
        QCOMPARE(twinText("lbInternetId"), ShownId);
        QVERIFY(copiedBecomes("sbCopyId", ShownId));
        QVERIFY(copiedBecomes("sbCopyPwd", BaselinePassword));
        qovtest::saveScreenScreenshot(qovtest::windowGeometry(fPanel), QStringLiteral("panel-host"));
    }

    // A viewer that logs on and watches the screen shows at the next poll, with its screen mode under it; the
    // session's close control ends it for the host, screen channel included.
    void viewerShownAndEnded()
    {
        const qovtest::ViewerLogon logon = qovtest::logOn(fPort, BaselinePassword);
        QVERIFY2(logon.ok, qPrintable(logon.failure));
        qovtest::ScreenViewer screen(fPort, logon);
        screen.setKeepAlive(5000);
        QVERIFY(screen.open());
        QTRY_COMPARE_WITH_TIMEOUT(twinList()->topLevelItemCount(), 1, PollMs);
        const auto modesShown = [this] {
            const QTreeWidgetItem* session = twinList()->topLevelItem(0);
            return session ? session->childCount() : -1;
        };
        QTRY_COMPARE_WITH_TIMEOUT(modesShown(), 1, PollMs);
        QVERIFY(fTwin->settle(LinkMs));
        expectPanelsAgree();
        qovtest::saveScreenScreenshot(qovtest::windowGeometry(fPanel), QStringLiteral("panel-host-session"));
        auto command = qovtest::openProvenChannel(fPort, qovtest::ViewerConnection::ChannelCommand, logon);
        QVERIFY(command);
        command.reset();

        QWidget* holder = twinList()->itemWidget(twinList()->topLevelItem(0), 1);
        QVERIFY(holder);
        clickPanel(fTwin->offsetOf(holder->findChild<QToolButton*>()));
        QTRY_VERIFY_WITH_TIMEOUT(
            !qovtest::openProvenChannel(fPort, qovtest::ViewerConnection::ChannelCommand, logon), LinkMs);
        QVERIFY(screen.closedByHost(LinkMs));
        QTRY_COMPARE_WITH_TIMEOUT(twinList()->topLevelItemCount(), 0, PollMs);
        QVERIFY(fTwin->settle(LinkMs));
        expectPanelsAgree();
    }

    // A new password: the panel shows the host's new one, and it is the one a viewer logs on with.
    void newPassword()
    {
        clickPanel(fTwin->offsetOf("sbNewPassword"));
        QTRY_VERIFY_WITH_TIMEOUT(loadOptions(fFile)->fSecurity.agentPwd() != BaselinePassword, LinkMs);
        const QString password = loadOptions(fFile)->fSecurity.agentPwd();
        QVERIFY(isNewPassword(password));
        QVERIFY(copiedBecomes("sbCopyPwd", password));
        QVERIFY(!qovtest::logOn(fPort, BaselinePassword).ok);
        const qovtest::ViewerLogon logon = qovtest::logOn(fPort, password);
        QVERIFY2(logon.ok, qPrintable(logon.failure));
    }

    // Quit in the tray icon's menu ends the tray and then the host, normally, and leaves no marker.
    void quitFromTrayMenu()
    {
        const qint64 trayPid = fTrayPid;
        const qulonglong menu = fSystemTray->openMenu(fPointer, trayPid, StartMs);
        QVERIFY(menu);
        fPointer.click(qovtest::SystemTray::lastEntryOf(qovtest::windowGeometry(menu)));
        const bool ended = fHost->waitForFinished(LinkMs);
        QVERIFY2(ended || !qovtest::waitForWindowOf(trayPid, GlobalConst::AppNameHost, 1000),
                 "the tray says the host does not answer: the host did not open the tray link in time");
        QVERIFY(ended);
        QCOMPARE(fHost->exitStatus(), QProcess::NormalExit);
        QCOMPARE(fHost->exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(qovtest::processArguments(trayPid).isEmpty(), LinkMs);
        QVERIFY(!TAppInstanceThread::isMutexExists(
            TAppInstanceThread::correctMutexName(TAppInstanceThread::Mutex_QOV_User_Agent + fEnv.user())));
        QVERIFY(!TAppInstanceThread::isMutexExists(TAppInstanceThread::Mutex_QOV_Global_Host_Agent));
    }

    // A host that dies without a word: its tray finds no host left and ends after its three dead checks.
    void trayEndsWithoutHost()
    {
        QVERIFY(startHost());
        const qint64 trayPid = fTrayPid;
        QElapsedTimer sinceKill;
        sinceKill.start();
        ::kill(static_cast<pid_t>(fHost->processId()), SIGKILL);
        QVERIFY(fHost->waitForFinished(5000));
        // Each check sleeps 2000 ms and then probes the host's marker, which no longer beats, for up to 5000 ms;
        // three dead checks in a row end the tray.
        QTRY_VERIFY_WITH_TIMEOUT(qovtest::processArguments(trayPid).isEmpty(), 3 * 7000 + 15000);
        // The first dead check may come right after the kill; the two after it sleep first.
        QVERIFY2(sinceKill.elapsed() >= 2 * 2000, qPrintable(QString::number(sinceKill.elapsed())));
    }
};

QOV_STARTUP_TEST_MAIN(TestNotificationPanelHost)

#include "tst_notification_panel_host.moc"
