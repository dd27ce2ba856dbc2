// The tray process as the host starts it ("-tray -ipc key"), with the test as the host's end of the tray link:
// the link's codes, closing and quitting with and without a link, the tray icon's menu, and the instance watch.
#include <QtTest>

#include <QApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTranslator>

#include <memory>

#include "app_instance_thread.h"
#include "common_utils.h"
#include "global_const.h"
#include "host_tray_module.h"
#include "my_message.h"
#include "notification_panel.h"
#include "startup_machine.h"
#include "test_support.h"
#include "tray_link_wire.h"
#include "tray_support.h"

namespace {
constexpr int StartMs = 20000;
constexpr int LinkMs = 10000;
constexpr int QuitCode = TrayLinkWire::CodeQuit;
constexpr int TitleCode = TrayLinkWire::CodeTitle;
} // namespace

class TestTrayProcess : public QObject
{
    Q_OBJECT

private:
    // A tray process of the test's user, as the host starts it.
    std::unique_ptr<qovtest::StartedProgram> startTray(const QString& aKey)
    {
        return std::make_unique<qovtest::StartedProgram>(QStringList{"-tray", "-ipc", aKey},
                                                         fEnv.environment(qEnvironmentVariable("DISPLAY")));
    }
    static QString newKey() { return QString::number(QRandomGenerator::global()->generate64()); }
    // The tray's panel, once it is on screen and laid out like the twin.
    qulonglong waitForPanel(qovtest::StartedProgram& aTray)
    {
        const qulonglong window = aTray.waitForWindow(fTwin->panel().windowTitle(), StartMs);
        if (window && !QTest::qWaitFor([&] { return qovtest::windowGeometry(window).size() == fTwin->panel().size(); },
                                       LinkMs))
            return 0;
        return window;
    }
    void clickPanel(qulonglong aWindow, const char* aPart)
    {
        fPointer.click(qovtest::windowGeometry(aWindow).topLeft() + fTwin->offsetOf(aPart));
    }

    // A tray process of the test's user with its panel on screen and, when asked for, the host's end of its tray
    // link, up on both sides (a title has come through it). The test holds the settings marker meanwhile, so
    // that the tray's watch keeps it alive.
    struct Tray
    {
        std::unique_ptr<qovtest::HeldMarker> settings;
        std::unique_ptr<qovtest::StartedProgram> process;
        qulonglong panel = 0;
        std::unique_ptr<qovtest::TrayHostLink> link;
    };
    bool startTray(Tray& aTray, bool aLinked)
    {
        aTray.settings = std::make_unique<qovtest::HeldMarker>(TAppInstanceThread::Mutex_QOV_User_Config + fEnv.user());
        const QString key = newKey();
        aTray.process = startTray(key);
        aTray.panel = waitForPanel(*aTray.process);
        if (!aTray.settings->isHeld() || !aTray.panel || !aLinked)
            return aTray.settings->isHeld() && aTray.panel;
        aTray.link = std::make_unique<qovtest::TrayHostLink>(TCommonUtils::ipcEndpointName(key));
        aTray.link->send(TitleCode, QStringLiteral("linked"));
        return QTest::qWaitFor([&] { return qovtest::windowName(aTray.panel) == QLatin1String("linked"); }, LinkMs);
    }
    // The host's quit ends the tray normally, with exit code 0.
    void expectQuitEnds(Tray& aTray)
    {
        aTray.link->send(QuitCode);
        QVERIFY(aTray.process->waitForNormalExit(LinkMs));
        QCOMPARE(aTray.process->exitCode(), 0);
    }

    // The test's user has a host service whose marker lives.
    bool isHostAlive() const
    {
        return TAppInstanceThread::isMutexAlive(
            TAppInstanceThread::correctMutexName(TAppInstanceThread::Mutex_QOV_User_Agent + fEnv.user()),
            THostServiceProbe::ProbeTimeout);
    }

    qovtest::IsolatedEnv fEnv;
    QTranslator fTranslator;
    std::unique_ptr<qovtest::PanelTwin> fTwin;
    qovtest::XPointer fPointer;

private slots:
    void initTestCase()
    {
        QVERIFY(fPointer.isOpen());
        // The tray process loads the program's own translation; the twin must read the same texts.
        QVERIFY(fTranslator.load(QStringLiteral(":/i18n/qov/host_qov_en.qm")));
        QCoreApplication::installTranslator(&fTranslator);
        // The test speaks as the tray's user; with no host of that user, no panel here or there has a
        // settings link, so both show the same placeholders.
        qputenv("USER", fEnv.user().toLatin1());
        fTwin = std::make_unique<qovtest::PanelTwin>();
        QVERIFY(fTwin->settle(LinkMs));
    }

    void cleanupTestCase() { fTwin.reset(); }

    // The server side of the tray link inside this process: its name and a second server.
    void linkServer()
    {
        THostTrayModule module;
        const QString key = QStringLiteral("a b") + newKey();
        QCOMPARE(TCommonUtils::ipcEndpointName(key), QStringLiteral("qov_ipc_") + key);
        QVERIFY(module.initIPC(key));
        QVERIFY(module.isListening());
        QVERIFY(!module.initIPC(newKey()));
        qovtest::TrayHostLink link(TCommonUtils::ipcEndpointName(key));
        QTRY_COMPARE_WITH_TIMEOUT(module.ipcManager().getActiveChannelCount(), 1, LinkMs);
    }

    // Code 2 names the panel (as plain text), other codes are ignored, code 10 ends the process with 0.
    void linkCodes()
    {
        Tray tray;
        QVERIFY(startTray(tray, true));
        const QString title = QStringLiteral("<b>Remote</b> [*] access");
        tray.link->send(TitleCode, title);
        QTRY_COMPARE_WITH_TIMEOUT(qovtest::windowName(tray.panel), title, LinkMs);
        tray.link->send(110, QStringLiteral("{no-such-session}"));
        tray.link->send(TitleCode, QStringLiteral("after"));
        QTRY_COMPARE_WITH_TIMEOUT(qovtest::windowName(tray.panel), QStringLiteral("after"), LinkMs);
        QVERIFY(tray.process->isRunning());
        QCOMPARE(tray.link->codes(), QList<int>());
        expectQuitEnds(tray);
    }

    // With a link, closing the panel asks the host to quit and the panel goes; the process waits for the answer,
    // and a title sent meanwhile finds no window and changes nothing.
    void closeWithLink()
    {
        Tray tray;
        QVERIFY(startTray(tray, true));
        clickPanel(tray.panel, "sbClose");
        TMyMessage quit;
        QVERIFY(tray.link->takeMessage(QuitCode, quit, LinkMs));
        QTRY_VERIFY_WITH_TIMEOUT(qovtest::windowGeometry(tray.panel).isEmpty(), LinkMs);
        tray.link->send(TitleCode, QStringLiteral("too late"));
        tray.link->send(TitleCode, QStringLiteral("still too late"));
        QVERIFY(tray.process->isRunning());
        // Handled in order: a normal end on the quit shows that the titles before it harmed nothing.
        expectQuitEnds(tray);
    }

    // With no host service alive, closing the panel leaves nothing of remote access on: the panel goes and the
    // tray ends, although the settings process that the test plays keeps its watch content.
    void closeWithoutHostService()
    {
        Tray tray;
        QVERIFY(startTray(tray, false));
        qovtest::saveScreenScreenshot(qovtest::windowGeometry(tray.panel), QStringLiteral("panel-before-close"));
        clickPanel(tray.panel, "sbClose");
        QVERIFY(tray.process->waitForNormalExit(LinkMs));
        QCOMPARE(tray.process->exitCode(), 0);
    }

    // A host service that runs without a link would not hear the panel's quit: a box says so, and the panel stays.
    void closeWithoutLink()
    {
        qovtest::HeldMarker host(TAppInstanceThread::Mutex_QOV_User_Agent + fEnv.user());
        QVERIFY(host.isHeld());
        Tray tray;
        QVERIFY(startTray(tray, false));
        QVERIFY(QTest::qWaitFor([&] { return isHostAlive(); }, LinkMs));
        clickPanel(tray.panel, "sbClose");
        const qulonglong box = tray.process->waitForWindow(GlobalConst::AppNameHost, LinkMs);
        QVERIFY(box);
        qovtest::saveScreenScreenshot(qovtest::windowGeometry(box), QStringLiteral("panel-no-host-box"));
        QVERIFY(QTest::qWaitFor(
            [&] {
                qovtest::sendKey(box, QStringLiteral("Return"));
                return qovtest::windowGeometry(box).isEmpty();
            },
            LinkMs));
        QVERIFY(!qovtest::windowGeometry(tray.panel).isEmpty());
        QVERIFY(tray.process->isRunning());
    }

    // The tray icon's menu: its last entry, Quit, asks the host to quit; with no host service alive it ends the
    // tray at once.
    void trayMenuQuit_data()
    {
        QTest::addColumn<bool>("linked");
        QTest::newRow("host on the tray link") << true;
        QTest::newRow("no host service") << false;
    }

    void trayMenuQuit()
    {
        QFETCH(bool, linked);
        qovtest::SystemTray systemTray;
        QVERIFY(systemTray.isReady());
        Tray tray;
        QVERIFY(startTray(tray, linked));
        const qulonglong menu = systemTray.openMenu(fPointer, tray.process->pid(), StartMs);
        QVERIFY(menu);
        const QRect menuArea = qovtest::windowGeometry(menu);
        qovtest::saveScreenScreenshot(menuArea.united(QRect(0, 0, 200, 32)),
                                      QStringLiteral("panel-tray-menu-") + QLatin1String(QTest::currentDataTag()));
        fPointer.click(qovtest::SystemTray::lastEntryOf(menuArea));
        if (!linked) {
            QVERIFY(tray.process->waitForNormalExit(LinkMs));
            QCOMPARE(tray.process->exitCode(), 0);
            return;
        }
        TMyMessage quit;
        QVERIFY(tray.link->takeMessage(QuitCode, quit, LinkMs));
        QVERIFY(tray.process->isRunning());
        expectQuitEnds(tray);
    }

    // With neither a settings process nor a host service alive, the tray ends by itself after three dead checks.
    void quitsWithoutHost()
    {
        QElapsedTimer sinceStart;
        sinceStart.start();
        auto tray = startTray(newKey());
        QVERIFY(waitForPanel(*tray));
        QVERIFY(tray->waitForNormalExit(30000));
        QCOMPARE(tray->exitCode(), 0);
        QVERIFY2(sinceStart.elapsed() >= 3 * 2000, qPrintable(QString::number(sinceStart.elapsed())));
    }
};

QOV_STARTUP_TEST_MAIN(TestTrayProcess)

#include "tst_tray_process.moc"
