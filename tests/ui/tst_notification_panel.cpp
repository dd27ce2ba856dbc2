// The notification panel in this process, driven by real X events: what it shows from a settings server that the
// test runs on the host's own endpoint, its controls on the tray link, dragging, snapping, the mini tab and the mask.
#include <QtTest>

#include <QApplication>
#include <QClipboard>
#include <QGraphicsBlurEffect>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTextDocumentFragment>
#include <QToolButton>
#include <QTranslator>

#include <algorithm>
#include <memory>

#include "app_instance_thread.h"
#include "global_const.h"
#include "global_host.h"
#include "host_session.h"
#include "host_tray_module.h"
#include "about_form.h"
#include "notification_panel.h"
#include "settings_link.h"
#include "settings_peer.h"
#include "tray_link_wire.h"
#include "tray_support.h"
#include "notification_tree_widget.h"

using namespace qovtest::settingslink;
using Model = TNotificationPanelModel;

namespace {
constexpr int LinkMs = 10000;
constexpr int AnimationMs = 5000;

THostSession* addSession(const QString& aDevice, bool aDirect)
{
    return qovtest::addLiveSession(aDevice, QStringLiteral("::ffff:127.0.0.1"), aDirect);
}

// The window's id as the X server knows it now: changing a window's hints makes it a new X window, which the
// widget's own id does not follow.
qulonglong nativeId(QWidget* aWidget)
{
    return aWidget->windowHandle()->winId();
}

QPoint globalCentre(QWidget* aWidget)
{
    return aWidget->mapToGlobal(aWidget->rect().center());
}

// Answers the next modal box with OK once it shows, and keeps its text.
class BoxAnswer : public QObject
{
public:
    BoxAnswer()
    {
        fTimer.setInterval(50);
        connect(&fTimer, &QTimer::timeout, this, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                fText = box->text();
                fTimer.stop();
                box->accept();
            }
        });
        fTimer.start();
    }
    bool answered() const { return !fText.isNull(); }
    QString text() const { return fText; }

private:
    QTimer fTimer;
    QString fText;
};

// Where a widget has been while an animation ran.
class GeometryRecorder : public QObject
{
public:
    explicit GeometryRecorder(QWidget* aWidget)
        : fWidget(aWidget)
    {
        aWidget->installEventFilter(this);
    }
    QList<QRect> geometries;

protected:
    bool eventFilter(QObject* aWatched, QEvent* aEvent) override
    {
        if (aWatched == fWidget && (aEvent->type() == QEvent::Move || aEvent->type() == QEvent::Resize))
            geometries.append(fWidget->geometry());
        return false;
    }

private:
    QWidget* fWidget;
};

// The lightness of the darkest opaque pixel.
int darkest(const QImage& aImage)
{
    int least = 256;
    for (int y = 0; y < aImage.height(); ++y) {
        for (int x = 0; x < aImage.width(); ++x) {
            const QRgb pixel = aImage.pixel(x, y);
            if (qAlpha(pixel) == 255)
                least = qMin(least, qGray(pixel));
        }
    }
    return least;
}

// A window that keeps where it was pressed.
class PressTarget : public QWidget
{
public:
    PressTarget() { setWindowFlags(Qt::FramelessWindowHint); }
    QList<QPoint> presses;

protected:
    void mousePressEvent(QMouseEvent* aEvent) override { presses.append(aEvent->globalPos()); }
};
} // namespace

class TestNotificationPanel : public QObject
{
    Q_OBJECT

private:
    // A widget or action of the panel's form, by its name.
    template <typename T>
    T* part(const char* aName)
    {
        T* found = fPanel->findChild<T*>(QLatin1String(aName));
        if (!found)
            qFatal("the panel has no %s", aName);
        return found;
    }
    QRect area() { return fPanel->screen()->availableGeometry(); }
    // Moves the panel and waits until the X server has it there, so that the next X event meets it there.
    bool placeAt(const QPoint& aPos)
    {
        fPanel->move(aPos);
        return QTest::qWaitFor([&] { return fPointer.windowOrigin(nativeId(fPanel)) == aPos; }, LinkMs);
    }
    // Waits until the panel is laid out for what it shows and the X server has it where this process does, so
    // that a click aimed from here meets the part it aims at (the panel grows and moves when a session shows).
    bool panelSettled()
    {
        return QTest::qWaitFor(
            [&] {
                return qovtest::isPanelLaidOut(*fPanel) && fPointer.windowOrigin(nativeId(fPanel)) == fPanel->pos();
            },
            LinkMs);
    }
    // Parks the pointer on the barrier window, which no other test window covers.
    void parkPointer() { fPointer.moveTo(globalCentre(&fBarrier)); }
    // X events reach this process in order: once a click on the barrier has arrived, so has every event before it.
    bool barrier()
    {
        const int before = fBarrier.presses.size();
        fPointer.click(globalCentre(&fBarrier));
        return QTest::qWaitFor([&] { return fBarrier.presses.size() > before; }, LinkMs);
    }
    // A part of the panel as the panel draws it.
    QImage grabPart(QWidget* aPart)
    {
        return fPanel->grab(QRect(aPart->mapTo(fPanel, QPoint(0, 0)), aPart->size())).toImage();
    }
    QToolButton* closeButtonOf(QTreeWidgetItem* aItem)
    {
        QWidget* holder = part<TNotificationTreeWidget>("twSessions")->itemWidget(aItem, 1);
        if (auto* button = qobject_cast<QToolButton*>(holder))
            return button;
        return holder ? holder->findChild<QToolButton*>() : nullptr;
    }

    qovtest::PanelLinks fLinks { true };
    QTranslator fTranslator;
    QPointer<TNotificationPanel> fPanel;
    qovtest::XPointer fPointer;
    PressTarget fBarrier;

private slots:
    void initTestCase()
    {
        QVERIFY2(fLinks.error().isEmpty(), qPrintable(fLinks.error()));
        QVERIFY(fPointer.isOpen());
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        fBarrier.setGeometry(screen.left(), screen.bottom() - 19, 20, 20);
        fBarrier.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fBarrier));
        // The program's own translation, so the panel looks as it does in the tray process.
        QVERIFY(fTranslator.load(QStringLiteral(":/i18n/qov/host_qov_en.qm")));
        QCoreApplication::installTranslator(&fTranslator);
    }

    void init()
    {
        QVERIFY(fLinks.resetOptions());
        QVERIFY(fLinks.openTray());
        parkPointer();
        fPanel = new TNotificationPanel(fLinks.tray().ipcManager());
        fPanel->show();
        QVERIFY(QTest::qWaitForWindowExposed(fPanel));
        QTRY_COMPARE_WITH_TIMEOUT(part<QLabel>("lbPassword")->text(), BaselinePassword, LinkMs);
        // The mask and the size settle shortly after the first status.
        QTRY_VERIFY_WITH_TIMEOUT(!fPanel->mask().isEmpty(), LinkMs);
        QTRY_COMPARE_WITH_TIMEOUT(fPanel->size(), fPanel->sizeHint(), LinkMs);
    }

    void cleanup()
    {
        delete fPanel.data();
        fLinks.closeTray();
    }

    // The host's ID, password and state as the settings link gives them; the tray icon and its menu.
    void showsHostStatus()
    {
        QCOMPARE(part<QLabel>("lbInternetId")->text(), QStringLiteral("987-654-321-098"));
        QCOMPARE(part<QLabel>("lbStatusText")->text(), QStringLiteral("Turned off"));
        QCOMPARE(part<QLabel>("lbStatuIcon")->styleSheet(), QStringLiteral("image: url(':/images/tick-dark.svg');"));
        QVERIFY(part<QToolButton>("sbNewPassword")->isEnabled());
        QVERIFY(part<TNotificationTreeWidget>("twSessions")->isHidden());
        QVERIFY(fPanel->windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(fPanel->testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(!fPanel->isMini());

        QVERIFY(fPanel->trayIcon());
        QCOMPARE(fPanel->trayIcon()->toolTip(), QStringLiteral("QOV Host"));
        QVERIFY(fPanel->trayIcon()->contextMenu() == fPanel->trayMenu());
        QStringList entries;
        for (QAction* action : fPanel->trayMenu()->actions())
            entries.append(action->text());
        QCOMPARE(entries, (QStringList{"Settings...", "About QOV Host...", "Quit"}));
        QVERIFY(!fPanel->windowIcon().isNull());
        qovtest::saveScreenshot(fPanel, QStringLiteral("panel-normal"));
    }

    // The tray menu's About entry shows the about box, modal over the panel, and the panel goes on after it.
    void aboutEntryShowsTheAboutBox()
    {
        bool seen = false;
        qovtest::TModalWatch watch(qovtest::TModalWatch::isA<TAboutForm>, [&](QWidget* aBox) {
            seen = aBox->parentWidget() == fPanel && aBox->isModal();
            qovtest::saveScreenshot(aBox, QStringLiteral("panel-about-box"));
            qovtest::TXInput::key(QStringLiteral("Escape"));
        });
        part<QAction>("actAbout")->trigger();
        QVERIFY(watch.done());
        QVERIFY(!watch.forcedClose());
        QVERIFY(seen);
        QVERIFY(fPanel->isVisible());
    }

    // Texts from outside never read as markup.
    void outsideTextIsPlain()
    {
        const QString password = QStringLiteral("<b>12</b>&amp;");
        {
            auto opt = loadOptions(fLinks.optionsFile());
            opt->fSecurity.setAgentPwd(password);
            QVERIFY(opt->save(true));
        }
        addSession(QStringLiteral("<i>desk</i>"), false);
        QTRY_COMPARE_WITH_TIMEOUT(part<QLabel>("lbPassword")->text(), password, LinkMs);
        QTRY_COMPARE_WITH_TIMEOUT(part<TNotificationTreeWidget>("twSessions")->topLevelItemCount(), 1, LinkMs);
        QCOMPARE(part<TNotificationTreeWidget>("twSessions")->topLevelItem(0)->text(0), QStringLiteral("<i>desk</i> (Internet-ID)"));
        for (QLabel* label : {part<QLabel>("lbInternetId"), part<QLabel>("lbPassword"), part<QLabel>("lbStatusText")})
            QCOMPARE(label->textFormat(), Qt::PlainText);
        // Shown as markup, the text would be narrower than its characters.
        QTRY_VERIFY_WITH_TIMEOUT(part<QLabel>("lbPassword")->width() >= part<QLabel>("lbPassword")->fontMetrics().horizontalAdvance(password),
                                 LinkMs);
    }

    // Two sessions, one with two screen modes and one mode the panel does not show; each row's close control
    // reaches the host module, and the list goes when the sessions do.
    void sessionsAndTheirCloseControls()
    {
        QVERIFY(fLinks.openHostLink(qovtest::PanelLinks::THostEnd::HostModule));
        const int emptyHeight = fPanel->height();
        THostSession* first = addSession(QStringLiteral("desk"), true);
        THostSession* second = addSession(QStringLiteral("laptop"), false);
        THostSessionMode modes[3];
        modes[0].mode = THostSessionMode::ModeRemoteDesktop;
        modes[1].mode = 7;
        modes[2].mode = THostSessionMode::ModeRemoteDesktop;
        for (auto& mode : modes)
            first->addSessionMode(mode);
        const auto forgetModes = qScopeGuard([&] {
            for (auto& mode : modes)
                first->deleteSessionMode(mode.id);
        });

        TNotificationTreeWidget* list = part<TNotificationTreeWidget>("twSessions");
        QTRY_COMPARE_WITH_TIMEOUT(list->totalItemCount(), 4, LinkMs);
        QVERIFY(list->isVisible());
        QCOMPARE(list->topLevelItemCount(), 2);
        QTreeWidgetItem* firstRow = list->topLevelItem(0);
        QCOMPARE(firstRow->type(), 1);
        QCOMPARE(firstRow->text(0), QStringLiteral("desk (::ffff:127.0.0.1)"));
        QCOMPARE(firstRow->data(0, Qt::UserRole + 10).toString(), first->id);
        QCOMPARE(int(firstRow->textAlignment(0)), 129);
        QCOMPARE(int(firstRow->textAlignment(1)), 130);
        QCOMPARE(firstRow->childCount(), 2);
        QTreeWidgetItem* modeRow = firstRow->child(0);
        QCOMPARE(modeRow->type(), 2);
        QCOMPARE(modeRow->text(0), QStringLiteral("Remote desktop"));
        QCOMPARE(modeRow->data(0, Qt::UserRole + 20).toString(), modes[0].id);
        QCOMPARE(firstRow->child(1)->data(0, Qt::UserRole + 20).toString(), modes[2].id);
        QCOMPARE(list->topLevelItem(1)->text(0), QStringLiteral("laptop (Internet-ID)"));
        QCOMPARE(closeButtonOf(firstRow)->property("session").toString(), first->id);
        QCOMPARE(closeButtonOf(modeRow)->property("session_mode").toString(), modes[0].id);
        QCOMPARE(closeButtonOf(modeRow)->toolTip(), QStringLiteral("Close"));
        // The list is exactly as high as its rows.
        const QRect row = list->visualItemRect(firstRow);
        QTRY_COMPARE_WITH_TIMEOUT(list->height(), row.height() * 4 + 2, LinkMs);
        QTRY_COMPARE_WITH_TIMEOUT(fPanel->size(), fPanel->sizeHint(), LinkMs);
        QVERIFY(fPanel->height() > emptyHeight);
        QVERIFY(fPanel->mask().contains(list->mapTo(fPanel, list->rect().bottomRight())));
        qovtest::saveScreenshot(fPanel, QStringLiteral("panel-two-sessions"));

        QToolButton* modeClose = closeButtonOf(modeRow);
        fPointer.click(globalCentre(modeClose));
        QTRY_VERIFY_WITH_TIMEOUT(modes[0].closed.load(), LinkMs);
        QVERIFY(!modeClose->isEnabled());
        QVERIFY(!modes[2].closed && !first->isDeleted());

        QToolButton* sessionClose = closeButtonOf(list->topLevelItem(1));
        fPointer.click(globalCentre(sessionClose));
        QTRY_VERIFY_WITH_TIMEOUT(second->isDeleted(), LinkMs);
        QTRY_COMPARE_WITH_TIMEOUT(list->topLevelItemCount(), 1, LinkMs);
        QCOMPARE(fLinks.hostLink().codes(), (QList<int>{TrayLinkWire::CodeCloseMode, TrayLinkWire::CodeEndSession}));

        TGlobalHost::fSessionManager.deleteSession(first->id, false);
        QTRY_VERIFY_WITH_TIMEOUT(list->isHidden(), LinkMs);
        QTRY_COMPARE_WITH_TIMEOUT(fPanel->height(), emptyHeight, LinkMs);
    }

    // The copy controls put the shown texts on the clipboard.
    void copyControls()
    {
        QGuiApplication::clipboard()->clear();
        fPointer.click(globalCentre(part<QToolButton>("sbCopyId")));
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), QStringLiteral("987-654-321-098"), LinkMs);
        fPointer.click(globalCentre(part<QToolButton>("sbCopyPwd")));
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), BaselinePassword, LinkMs);
    }

    // The new-password control greys at once and comes back with the host's new password.
    void newPasswordControl()
    {
        QToolButton* button = part<QToolButton>("sbNewPassword");
        fPointer.click(globalCentre(button));
        QTRY_VERIFY_WITH_TIMEOUT(!button->isEnabled(), LinkMs);
        QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), LinkMs);
        const QString password = loadOptions(fLinks.optionsFile())->fSecurity.agentPwd();
        QVERIFY(password != BaselinePassword);
        QCOMPARE(part<QLabel>("lbPassword")->text(), password);
    }

    // With a tray link, Quit asks the host and the panel waits for its answer; closing asks and goes.
    void quitAndCloseReachHost()
    {
        QVERIFY(fLinks.openHostLink(qovtest::PanelLinks::THostEnd::Recorder));
        part<QAction>("actQuit")->trigger();
        TMyMessage quit;
        QVERIFY(fLinks.hostLink().takeMessage(TrayLinkWire::CodeQuit, quit, LinkMs));
        QVERIFY(fPanel && fPanel->isVisible());

        fPointer.click(globalCentre(part<QToolButton>("sbClose")));
        QVERIFY(fLinks.hostLink().takeMessage(TrayLinkWire::CodeQuit, quit, LinkMs));
        QTRY_VERIFY_WITH_TIMEOUT(fPanel.isNull(), LinkMs);
        QCOMPARE(fLinks.hostLink().codes(), QList<int>());
    }

    // Without a tray link the panel's request reaches no host. A host service that runs would not hear it: a box
    // says so and the panel stays, usable. With no host service alive at all nothing keeps remote access on:
    // closing the panel or choosing Quit closes it without a box and tells the tray to end.
    void noHostToHear_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<bool>("hostRuns");
        QTest::newRow("close control") << "close" << true;
        QTest::newRow("Quit") << "quit" << true;
        QTest::newRow("session's close control") << "session" << true;
        QTest::newRow("no host service, close control") << "close" << false;
        QTest::newRow("no host service, Quit") << "quit" << false;
        QTest::newRow("no host service, window frame") << "frame" << false;
    }

    void noHostToHear()
    {
        QFETCH(QString, control);
        QFETCH(bool, hostRuns);
        const auto holdAgain = qScopeGuard([&] { QVERIFY(fLinks.holdHostMarker(true)); });
        if (hostRuns)
            QVERIFY(QTest::qWaitFor([&] { return fLinks.isHostMarkerAlive(); }, LinkMs));
        else
            QVERIFY(fLinks.holdHostMarker(false));
        THostSession* session = addSession(QStringLiteral("desk"), true);
        QTRY_COMPARE_WITH_TIMEOUT(part<TNotificationTreeWidget>("twSessions")->topLevelItemCount(), 1, LinkMs);
        QVERIFY(panelSettled());
        QToolButton* sessionClose = closeButtonOf(part<TNotificationTreeWidget>("twSessions")->topLevelItem(0));
        QSignalSpy ended(fPanel.data(), &TNotificationPanel::closedWithoutHost);
        BoxAnswer answer;
        if (control == QLatin1String("close"))
            fPointer.click(globalCentre(part<QToolButton>("sbClose")));
        else if (control == QLatin1String("quit"))
            part<QAction>("actQuit")->trigger();
        else if (control == QLatin1String("frame"))
            QVERIFY(qovtest::TXInput::closeByFrame(fPanel));
        else
            fPointer.click(globalCentre(sessionClose));
        if (!hostRuns) {
            QTRY_VERIFY_WITH_TIMEOUT(fPanel.isNull(), LinkMs);
            QCOMPARE(ended.count(), 1);
            QVERIFY(!answer.answered());
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(answer.answered(), LinkMs);
        QCOMPARE(answer.text(), TNotificationPanel::noHostText());
        QVERIFY(fPanel && fPanel->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(sessionClose->isEnabled(), LinkMs);
        QVERIFY(!session->isDeleted());
        QCOMPARE(ended.count(), 0);
    }

    // A tray link that is lost leaves the panel as it was; from then on its requests reach nobody, and it says so.
    void trayLinkLost()
    {
        QVERIFY(fLinks.openHostLink(qovtest::PanelLinks::THostEnd::Recorder));
        fLinks.hostLink().close();
        // The tray notices a silent peer only when its link's frames stop.
        QTRY_COMPARE_WITH_TIMEOUT(fLinks.tray().ipcManager().getActiveChannelCount(), 0, 45000);
        QVERIFY(fPanel && fPanel->isVisible());
        BoxAnswer answer;
        part<QAction>("actQuit")->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(answer.answered(), LinkMs);
        QVERIFY(fPanel && fPanel->isVisible());
    }

    // A control that has been used and waits for the host looks grey: a pressed session close control (the
    // recording host acts on nothing, so the list is not rebuilt) and a disabled new-password control.
    void usedControlsLookGrey()
    {
        QVERIFY(fLinks.openHostLink(qovtest::PanelLinks::THostEnd::Recorder));
        addSession(QStringLiteral("desk"), true);
        TNotificationTreeWidget* list = part<TNotificationTreeWidget>("twSessions");
        QTRY_COMPARE_WITH_TIMEOUT(list->topLevelItemCount(), 1, LinkMs);
        QVERIFY(panelSettled());
        QToolButton* sessionClose = closeButtonOf(list->topLevelItem(0));
        QToolButton* newPassword = part<QToolButton>("sbNewPassword");
        const QImage closeUsable = grabPart(sessionClose);
        const QImage passwordUsable = grabPart(newPassword);

        fPointer.click(globalCentre(sessionClose));
        TMyMessage request;
        QVERIFY(fLinks.hostLink().takeMessage(TrayLinkWire::CodeEndSession, request, LinkMs));
        QVERIFY(!sessionClose->isEnabled());
        newPassword->setEnabled(false);
        const QImage closeUsed = grabPart(sessionClose);
        const QImage passwordUsed = grabPart(newPassword);
        qovtest::saveScreenshot(fPanel, QStringLiteral("panel-used-controls"));
        qovtest::saveScreenshot(closeUsable, QStringLiteral("panel-session-close-usable"));
        qovtest::saveScreenshot(closeUsed, QStringLiteral("panel-session-close-used"));
        qovtest::saveScreenshot(passwordUsable, QStringLiteral("panel-new-password-usable"));
        qovtest::saveScreenshot(passwordUsed, QStringLiteral("panel-new-password-used"));
        for (const auto& [usable, used] :
             {std::make_pair(closeUsable, closeUsed), std::make_pair(passwordUsable, passwordUsed)}) {
            QVERIFY(usable != used);
            // The image's darkest line is drawn dark while usable and light grey once used.
            QVERIFY2(darkest(used) >= darkest(usable) + 64,
                     qPrintable(QStringLiteral("%1 / %2").arg(darkest(usable)).arg(darkest(used))));
        }
    }

    // The site link names the product's site and opens it.
    void siteLinkOpensTheProductSite()
    {
        QLabel* site = part<QLabel>("lbSite");
        const QString name = QUrl(GlobalConst::ProductSite).host();
        QCOMPARE(QTextDocumentFragment::fromHtml(site->text()).toPlainText(), name);
        QVERIFY(panelSettled());
        qovtest::TUrlCatcher browser(QUrl(GlobalConst::ProductSite).scheme());
        fPointer.click(site->mapToGlobal(qovtest::pointOnLabelText(site, name, QString(), name)));
        QTRY_COMPARE_WITH_TIMEOUT(browser.urls(), QList<QUrl> {QUrl(GlobalConst::ProductSite)}, LinkMs);
    }

    // Dragging by the header through real pointer events, with the snap to the right and bottom edges.
    void dragAndSnap_data()
    {
        QTest::addColumn<QString>("grip");
        QTest::addColumn<int>("button");
        QTest::addColumn<int>("rightGap");   // the panel's right edge this far inside the area before the drag
        QTest::addColumn<int>("bottomGap");
        QTest::addColumn<QPoint>("delta");
        QTest::addColumn<bool>("moves");
        QTest::addColumn<bool>("snapsRight");
        QTest::addColumn<bool>("snapsBottom");
        QTest::newRow("by the title") << "title" << 1 << 700 << 400 << QPoint(-120, 35) << true << false << false;
        QTest::newRow("by the header") << "header" << 1 << 700 << 400 << QPoint(90, -50) << true << false << false;
        QTest::newRow("right edge 14 away snaps") << "title" << 1 << 100 << 400 << QPoint(86, 0) << true << true << false;
        QTest::newRow("right edge 15 away does not") << "title" << 1 << 100 << 400 << QPoint(85, 0) << true << false << false;
        QTest::newRow("right edge 14 beyond snaps") << "title" << 1 << 100 << 400 << QPoint(114, 0) << true << true << false;
        QTest::newRow("right and bottom snap") << "header" << 1 << 100 << 100 << QPoint(90, 88) << true << true << true;
        QTest::newRow("bottom alone does not") << "header" << 1 << 500 << 100 << QPoint(10, 88) << true << false << false;
        QTest::newRow("right button") << "title" << 3 << 700 << 400 << QPoint(-120, 35) << false << false << false;
        QTest::newRow("outside the header") << "content" << 1 << 700 << 400 << QPoint(-120, 35) << false << false << false;
    }

    void dragAndSnap()
    {
        QFETCH(QString, grip);
        QFETCH(int, button);
        QFETCH(int, rightGap);
        QFETCH(int, bottomGap);
        QFETCH(QPoint, delta);
        QFETCH(bool, moves);
        QFETCH(bool, snapsRight);
        QFETCH(bool, snapsBottom);
        const QRect a = area();
        const QSize size = fPanel->frameGeometry().size();
        const QPoint start(a.right() - rightGap - size.width() + 1, a.bottom() - bottomGap - size.height() + 1);
        QVERIFY(placeAt(start));
        QWidget* handle = grip == QLatin1String("title")    ? part<QLabel>("lbTitleText")
                        : grip == QLatin1String("header") ? part<QWidget>("pnHeader")
                                                          : part<QLabel>("lbInternetIdTitle");
        QPoint from = globalCentre(handle);
        if (grip == QLatin1String("header")) // the header's own area, between the title and the close control
            from = part<QWidget>("pnHeader")->mapToGlobal(QPoint(part<QToolButton>("sbClose")->x() - 3, part<QWidget>("pnHeader")->height() / 2));
        fPointer.drag(from, from + delta, button);
        QVERIFY(barrier());
        QPoint expected = start;
        if (moves) {
            expected = start + delta;
            if (snapsRight)
                expected.setX(a.right() - size.width());
            if (snapsBottom)
                expected.setY(a.bottom() - size.height());
        }
        QCOMPARE(fPanel->pos(), expected);
        QTRY_COMPARE_WITH_TIMEOUT(fPointer.windowOrigin(nativeId(fPanel)), expected, LinkMs);
    }

    // The tab minimises the panel to the right edge, stays on top, and brings it back where it was.
    void minimiseAndRestore()
    {
        const QPoint start(600, 300);
        QVERIFY(placeAt(start));
        QWidget* tab = part<QWidget>("pnMinimizeLabel");
        const int tabY = tab->y();
        const QSize tabSize = tab->size();
        fPointer.click(globalCentre(part<QLabel>("lbMinimizeLabel")));
        QTRY_VERIFY_WITH_TIMEOUT(fPanel->isMini() && fPanel->isVisible(), AnimationMs);
        parkPointer();
        QCOMPARE(fPanel->size(), tabSize);
        QCOMPARE(fPanel->minimumSize(), tabSize);
        QCOMPARE(fPanel->maximumSize(), tabSize);
        QVERIFY(fPanel->windowFlags() & Qt::WindowStaysOnTopHint);
        const QRect a = area();
        QCOMPARE(fPanel->x() + fPanel->width() - 1, a.right());
        QCOMPARE(fPanel->y(), start.y() + tabY);
        QTRY_COMPARE_WITH_TIMEOUT(fPointer.windowOrigin(nativeId(fPanel)), fPanel->pos(), LinkMs);
        QCOMPARE(part<QLabel>("lbMinimizeLabel")->styleSheet(), TNotificationPanel::TabImageMini);
        QCOMPARE(fPanel->mask(), QRegion(QRect(QPoint(0, 0), tabSize)));
        qovtest::saveScreenScreenshot(QRect(a.right() - 199, fPanel->y() - 60, 200, 150), QStringLiteral("panel-minimised"));

        fPointer.click(globalCentre(part<QLabel>("lbMinimizeLabel")));
        QTRY_VERIFY_WITH_TIMEOUT(!fPanel->isMini(), AnimationMs);
        QVERIFY(!(fPanel->windowFlags() & Qt::WindowStaysOnTopHint));
        QTRY_COMPARE_WITH_TIMEOUT(part<QLabel>("lbMinimizeLabel")->styleSheet(), TNotificationPanel::TabImageFull, AnimationMs);
        QCOMPARE(fPanel->pos(), start);
        QCOMPARE(fPanel->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
        QTRY_COMPARE_WITH_TIMEOUT(fPanel->size(), fPanel->sizeHint(), LinkMs);
        QVERIFY(fPanel->mask().contains(part<QWidget>("pnContent")->geometry().center()));
    }

    // A press on the tab while the panel slides (the second press of a double click, say) changes nothing: the
    // panel still comes back to where it was first pressed.
    void pressWhileSliding()
    {
        const QPoint start(600, 300);
        QVERIFY(placeAt(start));
        QWidget* label = part<QWidget>("lbMinimizeLabel");
        fPointer.click(globalCentre(label));
        QTRY_VERIFY_WITH_TIMEOUT(fPanel->x() > start.x() + 50, AnimationMs);
        QVERIFY(!fPanel->isMini());
        fPointer.click(globalCentre(label));
        QTRY_VERIFY_WITH_TIMEOUT(fPanel->isMini(), AnimationMs);
        parkPointer();
        QTRY_COMPARE_WITH_TIMEOUT(fPointer.windowOrigin(nativeId(fPanel)), fPanel->pos(), LinkMs);
        fPointer.click(globalCentre(label));
        QTRY_COMPARE_WITH_TIMEOUT(part<QLabel>("lbMinimizeLabel")->styleSheet(), TNotificationPanel::TabImageFull,
                                  AnimationMs);
        QCOMPARE(fPanel->pos(), start);
    }

    // Hovering the tab: in the full panel its left edge goes 5 px in and comes back; minimised it blurs, swaps
    // its image and sharpens, and swaps back when the pointer leaves.
    void tabHover()
    {
        QVERIFY(placeAt(QPoint(600, 300)));
        QWidget* label = part<QLabel>("lbMinimizeLabel");
        const QRect rest = label->geometry();
        {
            GeometryRecorder recorder(label);
            fPointer.moveTo(globalCentre(label));
            const auto leftEdgeIn = [&] {
                return std::any_of(recorder.geometries.cbegin(), recorder.geometries.cend(),
                                   [&](const QRect& aSeen) { return aSeen.left() == rest.left() + 5; });
            };
            QTRY_VERIFY_WITH_TIMEOUT(leftEdgeIn(), AnimationMs);
            QTRY_COMPARE_WITH_TIMEOUT(label->geometry(), rest, AnimationMs);
        }
        parkPointer();

        fPointer.click(globalCentre(label));
        QTRY_VERIFY_WITH_TIMEOUT(fPanel->isMini(), AnimationMs);
        parkPointer();
        QTRY_COMPARE_WITH_TIMEOUT(fPointer.windowOrigin(nativeId(fPanel)), fPanel->pos(), LinkMs);
        auto* blur = qobject_cast<QGraphicsBlurEffect*>(label->graphicsEffect());
        QVERIFY(blur);
        for (const QString& image : {TNotificationPanel::TabImageHover, TNotificationPanel::TabImageMini}) {
            QSignalSpy radius(blur, &QGraphicsBlurEffect::blurRadiusChanged);
            if (image == TNotificationPanel::TabImageHover)
                fPointer.moveTo(globalCentre(label));
            else
                parkPointer();
            QTRY_COMPARE_WITH_TIMEOUT(label->styleSheet(), image, AnimationMs);
            QTRY_COMPARE_WITH_TIMEOUT(blur->blurRadius(), qreal(0), AnimationMs);
            bool reachedFull = false;
            for (const auto& change : qAsConst(radius))
                reachedFull = reachedFull || qFuzzyCompare(change.at(0).toReal(), qreal(4));
            QVERIFY(reachedFull);
        }
        QVERIFY(fPanel->isMini());
    }

    // Only the tab and the content are the window: a click on the empty cells goes to the window below.
    void maskPassesClicksThrough()
    {
        QVERIFY(placeAt(QPoint(600, 300)));
        PressTarget below;
        below.setGeometry(fPanel->geometry());
        below.show();
        QVERIFY(QTest::qWaitForWindowExposed(&below));
        fPanel->raise();
        QVERIFY(QTest::qWaitFor([&] { return fPointer.isAbove(nativeId(fPanel), nativeId(&below)); }, LinkMs));
        QVERIFY(QTest::qWaitFor([&] { return fPointer.windowOrigin(nativeId(&below)) == below.pos(); }, LinkMs));
        const QPoint emptyCell = fPanel->mapToGlobal(QPoint(2, 2));
        QVERIFY(!fPanel->mask().contains(QPoint(2, 2)));
        const QPoint content = globalCentre(part<QLabel>("lbInternetIdTitle"));
        fPointer.click(content);
        fPointer.click(emptyCell);
        QTRY_COMPARE_WITH_TIMEOUT(below.presses, QList<QPoint>{emptyCell}, LinkMs);
    }
};

QOV_PRIVATE_IPC_TEST_MAIN(TestNotificationPanel)

#include "tst_notification_panel.moc"
