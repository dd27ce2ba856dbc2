// The settings dialog driven by real X input under Xvfb, as the settings process shows it when no host runs (its
// link goes to its own settings server): dashboard and navigation, port, IPv6 and password through OK, Cancel,
// a failed save, removing the password, and the Internet-ID window opened from the dashboard.
#include <QtTest>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTextDocumentFragment>
#include <QTreeWidget>

#include <memory>

#include "about_form.h"
#include "app_instance_thread.h"
#include "fm_internet_id.h"
#include "fm_set_password.h"
#include "fm_settings.h"
#include "global_const.h"
#include "global_host.h"
#include "settings_link.h"
#include "test_support.h"
#include "tray_support.h"
#include "window_support.h"

using namespace qovtest::settingslink;
using qovtest::TMessageBoxAnswer;
using qovtest::TModalWatch;
using qovtest::TXInput;
using qovtest::kUiWaitMs;

namespace {
// Typed into both fields of the set-password window; editsWrittenByOk then checks the saved hash
// and agent password against this same text.
const QString TypedPassword = QStringLiteral("5173q");
}

// Each test builds a fresh TfmSettings through openDialog, and cleanup destroys it, while init
// rewrites the baseline file first, so no test sees another's edits or on-screen state.
class TestSettingsWindow : public QObject
{
    Q_OBJECT

    template <class T>
    T* part(const char* aName)
    {
        // Searches every descendant of the current dialog by object name, so it is usable only
        // after openDialog has created fDialog.
        return fDialog->findChild<T*>(QLatin1String(aName));
    }
    QString file() const { return fEnv.configDir() + THostOpt::OptionsFileName; }
    // One standard button of the dialog's own "buttonBox", such as OK or Cancel, as the tests
    // click it.
    QPushButton* button(QDialogButtonBox::StandardButton aWhich)
    {
        return part<QDialogButtonBox>("buttonBox")->button(aWhich);
    }
    // Replaces and thereby destroys any earlier dialog, then reports whether it came up shown and
    // active, since the X input that follows goes to the active window.
    bool openDialog()
    {
        fDialog = std::make_unique<TfmSettings>();
        return qovtest::showActive(fDialog.get());
    }
    // Fails unless exactly one item anywhere in the tree carries aText; it clicks that item's
    // centre through real X input and then waits until the tree makes it current, so a click that
    // lands elsewhere times out instead of passing.
    bool clickNav(const QString& aText)
    {
        auto* tree = part<QTreeWidget>("twNavigation");
        const QList<QTreeWidgetItem*> found = tree->findItems(aText, Qt::MatchExactly | Qt::MatchRecursive);
        return found.size() == 1 && TXInput::click(tree->viewport(), tree->visualItemRect(found.first()).center())
            && QTest::qWaitFor([&] { return tree->currentItem() == found.first(); }, kUiWaitMs);
    }
    // Dashboard is 0, "Port" and "Network" both show 1, and "Authentication" shows 2, as
    // dashboardAndNavigation asserts.
    int page() { return part<QStackedWidget>("stackedWidget")->currentIndex(); }

    qovtest::IsolatedEnv fEnv;
    // Held from initTestCase to cleanupTestCase, across every test, so each dialog finds its own
    // settings server.
    std::unique_ptr<qovtest::HeldMarker> fMarker;
    // Owned here; cleanup resets it so the next test starts with no dialog alive.
    std::unique_ptr<TfmSettings> fDialog;

private slots:
    void initTestCase()
    {
        TGlobalHost::fIsAgent = true;
        // As the settings process names itself: the dialog finds its options folder by this name.
        QCoreApplication::setApplicationName(GlobalConst::AppNameHost);
        // Set before the marker name below is built and before any dialog reads the environment,
        // so options and marker both belong to the isolated user.
        qputenv("USER", fEnv.user().toLatin1());
        qputenv("XDG_DATA_HOME", fEnv.dataHome().toLocal8Bit());
        QVERIFY(QDir().mkpath(fEnv.configDir()));
        // The settings process holds this marker; its windows then find its own settings server.
        fMarker = std::make_unique<qovtest::HeldMarker>(TAppInstanceThread::Mutex_QOV_User_Config + fEnv.user());
        QVERIFY(fMarker->isHeld());
    }

    // Runs before each test: every test starts from the same file, which is why the dashboard
    // expects port 5650 and the Internet-ID port "1".
    void init() { QVERIFY(writeBaseline(file(), 5650, 1, false)); }

    void cleanup()
    {
        fDialog.reset();
        // rmdir removes only an empty folder; this clears the blocker from failedSaveReported when
        // that test stopped before its own removal.
        QDir().rmdir(file() + QStringLiteral(".tmp"));
    }

    void cleanupTestCase() { fMarker.reset(); }

    // The dashboard shows the computer, the saved port and the Internet-ID state that its own server reports;
    // the navigation shows the pages and never stays without a selection.
    void dashboardAndNavigation()
    {
        QVERIFY(openDialog());
        QCOMPARE(fDialog->windowTitle(), QStringLiteral("QOV Host - Configuration"));
        QCOMPARE(page(), 0);
        QCOMPARE(part<QLabel>("lbDBPort")->text(), QStringLiteral("5650 (default)"));
        QVERIFY(!part<QLabel>("lbDBCompName")->text().isEmpty());
        // Retried because the Internet-ID arrives from the own server some time after the dialog
        // opens; the labels below are checked only once it has come.
        QTRY_COMPARE_WITH_TIMEOUT(part<QLabel>("lbDBIDInternetId")->text(), QStringLiteral("987-654-321-098"),
                                  kUiWaitMs);
        QCOMPARE(part<QLabel>("lbDBIDStatus")->text(), QStringLiteral("Connection not available"));
        QCOMPARE(part<QLabel>("lbDBIDServer")->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(part<QLabel>("lbDBIDPort")->text(), QStringLiteral("1"));
        QCOMPARE(part<QLabel>("lbDBIDPin")->text(), QStringLiteral("Turned off"));
        qovtest::saveScreenshot(fDialog.get(), QStringLiteral("settings-dashboard"));

        QVERIFY(clickNav(QStringLiteral("Port")));
        QCOMPARE(page(), 1);
        QVERIFY(clickNav(QStringLiteral("Network")));
        QCOMPARE(page(), 1);
        QVERIFY(clickNav(QStringLiteral("Authentication")));
        QCOMPARE(page(), 2);
        auto* tree = part<QTreeWidget>("twNavigation");
        tree->clearSelection();
        // The tree selects an item again at once after clearSelection, so the cleared selection
        // still holds the last page.
        QCOMPARE(tree->selectedItems().size(), 1);
        QCOMPARE(tree->selectedItems().first()->text(0), QStringLiteral("Authentication"));
    }

    // The version line reads as the about box's, its beta suffix included, is shown whole, and opens the about box,
    // which shows the same line.
    void versionLine()
    {
        QVERIFY(openDialog());
        auto* version = part<QLabel>("lbVersion");
        const QString line = QStringLiteral("Version: 1.0.17.q (70250) [beta 17]");
        QCOMPARE(QTextDocumentFragment::fromHtml(version->text()).toPlainText(), line);
        // Shown whole: the label's contents width less its margin on both sides must be at least
        // the advance of the plain line in the label's font.
        QVERIFY(version->contentsRect().width() - 2 * version->margin()
                >= version->fontMetrics().horizontalAdvance(line));
        qovtest::saveScreenshot(fDialog.get(), QStringLiteral("settings-version-line"));

        QString aboutLine;
        QWidget* aboutParent = nullptr;
        // The callback runs when the about box is shown modally; it records the box's line and
        // parent, then closes it with a real Escape key.
        TModalWatch watch(&TModalWatch::isA<TAboutForm>, [&](QWidget* aBox) {
            aboutLine = QTextDocumentFragment::fromHtml(aBox->findChild<QLabel*>(QStringLiteral("lbVersion"))->text())
                            .toPlainText();
            aboutParent = aBox->parentWidget();
            qovtest::saveScreenshot(aBox, QStringLiteral("settings-about-box"));
            QVERIFY(TXInput::key(QStringLiteral("Escape")));
        });
        // Clicks on the text of the line itself rather than the label's centre, since it is the
        // text that opens the about box.
        QVERIFY(TXInput::click(version, qovtest::pointOnLabelText(version, line, QString(), line)));
        QTRY_VERIFY_WITH_TIMEOUT(watch.done(), kUiWaitMs);
        // Waits until no modal window is left, so the comparisons below run after the about box
        // has closed.
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr, kUiWaitMs);
        QCOMPARE(aboutParent, fDialog.get());
        QCOMPARE(aboutLine, line);
    }

    // Port, IPv6 and a new password, typed and clicked; OK writes them and closes the dialog.
    void editsWrittenByOk()
    {
        {
            auto opt = loadOptions(file());
            // With hash and agent password both empty, the Authentication page offers "Create"
            // rather than "Change", which the checks below rely on.
            opt->fSecurity.pwd_hash.clear();
            opt->fSecurity.ap.clear();
            QVERIFY(opt->save(true));
        }
        QVERIFY(openDialog());
        QVERIFY(clickNav(QStringLiteral("Port")));
        QVERIFY(qovtest::typeInto(part<QSpinBox>("sbPort")->findChild<QLineEdit*>(), QStringLiteral("6100"), true));
        // Clicked near the left edge at half height, where the check box's indicator is drawn.
        QVERIFY(TXInput::click(part<QCheckBox>("cbUseIPv6"), QPoint(8, part<QCheckBox>("cbUseIPv6")->height() / 2)));
        QTRY_VERIFY_WITH_TIMEOUT(part<QCheckBox>("cbUseIPv6")->isChecked(), kUiWaitMs);
        qovtest::saveScreenshot(fDialog.get(), QStringLiteral("settings-port"));

        QVERIFY(clickNav(QStringLiteral("Authentication")));
        QVERIFY(part<QPushButton>("pbCreateSinglePassword")->isVisible());
        QVERIFY(!part<QPushButton>("pbChangeSinglePassword")->isVisible());
        TModalWatch typing(TModalWatch::isA<TfmSetPassword>, [](QWidget* aWindow) {
            // The second field is filled before the first; OK is pressed only after both hold the
            // same text.
            QVERIFY(qovtest::typeInto(aWindow->findChild<QLineEdit*>(QStringLiteral("lePass2")), TypedPassword));
            QVERIFY(qovtest::typeInto(aWindow->findChild<QLineEdit*>(QStringLiteral("lePass1")), TypedPassword));
            QVERIFY(TXInput::click(
                aWindow->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)));
        });
        QVERIFY(TXInput::click(part<QPushButton>("pbCreateSinglePassword")));
        // Both conditions are needed: the window closing alone does not prove that the dialog took
        // the password and switched to "Change".
        QTRY_VERIFY_WITH_TIMEOUT(typing.done() && part<QPushButton>("pbChangeSinglePassword")->isVisible(), kUiWaitMs);
        // False means the window was closed by its own OK rather than forced shut by the watch.
        QVERIFY(!typing.forcedClose());
        QVERIFY(part<QPushButton>("pbRemoveSinglePassword")->isVisible());
        QVERIFY(!part<QPushButton>("pbCreateSinglePassword")->isVisible());
        qovtest::saveScreenshot(fDialog.get(), QStringLiteral("settings-password"));
        // Nothing is written before OK.
        QCOMPARE(loadOptions(file())->fGeneral.port, 5650);

        QVERIFY(TXInput::click(button(QDialogButtonBox::Ok)));
        QTRY_VERIFY_WITH_TIMEOUT(!fDialog->isVisible(), kUiWaitMs);
        QCOMPARE(fDialog->result(), int(QDialog::Accepted));
        const auto opt = loadOptions(file());
        QCOMPARE(opt->fGeneral.port, 6100);
        QVERIFY(opt->fGeneral.use_ipv6);
        QCOMPARE(opt->fSecurity.pwd_hash, THostOptSecurity::makePasswordHash(TypedPassword));
        QCOMPARE(opt->fSecurity.agentPwd(), TypedPassword);
        // A field that no page shows keeps its baseline value through the save.
        QCOMPARE(opt->fGeneral.fNotificationPanel.notification_panel_x, PanelX);
    }

    // Cancel after changing the port leaves the file as it was.
    void cancelWritesNothing()
    {
        const QByteArray before = fileBytes(file());
        QVERIFY(openDialog());
        QVERIFY(clickNav(QStringLiteral("Port")));
        // The reset is pressed before the new port is typed; both edits must be dropped by Cancel.
        QVERIFY(TXInput::click(part<QPushButton>("pbPortReset")));
        QVERIFY(qovtest::typeInto(part<QSpinBox>("sbPort")->findChild<QLineEdit*>(), QStringLiteral("7000"), true));
        QVERIFY(TXInput::click(button(QDialogButtonBox::Cancel)));
        QTRY_VERIFY_WITH_TIMEOUT(!fDialog->isVisible(), kUiWaitMs);
        QCOMPARE(fDialog->result(), int(QDialog::Rejected));
        QCOMPARE(fileBytes(file()), before);
    }

    // A save that fails says so in a box titled "Error"; the dialog stays open and OK works again.
    void failedSaveReported()
    {
        QVERIFY(openDialog());
        // A folder in place of the temporary file that the save writes first makes the save fail;
        // it is made after the dialog has opened and loaded its options.
        QVERIFY(QDir().mkdir(file() + QStringLiteral(".tmp")));
        QVERIFY(clickNav(QStringLiteral("Port")));
        QVERIFY(qovtest::typeInto(part<QSpinBox>("sbPort")->findChild<QLineEdit*>(), QStringLiteral("6200"), true));
        // Answers the next message box with OK and records its title, text and icon for the checks
        // below.
        TMessageBoxAnswer answer(QMessageBox::Ok, QStringLiteral("settings-save-error"));
        QVERIFY(TXInput::click(button(QDialogButtonBox::Ok)));
        QTRY_VERIFY_WITH_TIMEOUT(answer.answered(), kUiWaitMs);
        // The blocker is removed before the second OK, so the retry can succeed.
        QDir().rmdir(file() + QStringLiteral(".tmp"));
        QCOMPARE(answer.seen().title, QStringLiteral("Error"));
        QVERIFY2(answer.seen().text.contains(file()), qPrintable(answer.seen().text));
        QCOMPARE(answer.seen().icon, QMessageBox::Warning);
        QVERIFY(fDialog->isVisible());
        // OK is waited for rather than assumed, since it may not be enabled again at once after
        // the failed save.
        QTRY_VERIFY_WITH_TIMEOUT(button(QDialogButtonBox::Ok)->isEnabled(), kUiWaitMs);
        // The failed attempt left the file's port untouched.
        QCOMPARE(loadOptions(file())->fGeneral.port, 5650);
        QVERIFY(TXInput::click(button(QDialogButtonBox::Ok)));
        QTRY_VERIFY_WITH_TIMEOUT(!fDialog->isVisible(), kUiWaitMs);
        QCOMPARE(loadOptions(file())->fGeneral.port, 6200);
    }

    // Remove asks first: No keeps the password, Yes removes it, and OK writes an empty hash and agent password.
    void removeAsksFirst()
    {
        QVERIFY(openDialog());
        QVERIFY(clickNav(QStringLiteral("Authentication")));
        {
            // Scoped so this answerer is gone before the second click, where a Yes answerer takes
            // over.
            TMessageBoxAnswer no(QMessageBox::No, QStringLiteral("settings-remove-question"));
            QVERIFY(TXInput::click(part<QPushButton>("pbRemoveSinglePassword")));
            QTRY_VERIFY_WITH_TIMEOUT(no.answered(), kUiWaitMs);
            QCOMPARE(no.seen().title, QStringLiteral("Question"));
            QCOMPARE(no.seen().text, QStringLiteral("Are you sure you want to remove the password?"));
        }
        QVERIFY(part<QPushButton>("pbRemoveSinglePassword")->isVisible());
        {
            TMessageBoxAnswer yes(QMessageBox::Yes, QStringLiteral("settings-remove-yes"));
            QVERIFY(TXInput::click(part<QPushButton>("pbRemoveSinglePassword")));
            QTRY_VERIFY_WITH_TIMEOUT(yes.answered(), kUiWaitMs);
        }
        // After Yes, "Create" replaces the removed password's buttons; the file still changes only
        // with OK.
        QTRY_VERIFY_WITH_TIMEOUT(part<QPushButton>("pbCreateSinglePassword")->isVisible(), kUiWaitMs);
        QVERIFY(TXInput::click(button(QDialogButtonBox::Ok)));
        QTRY_VERIFY_WITH_TIMEOUT(!fDialog->isVisible(), kUiWaitMs);
        const auto opt = loadOptions(file());
        QVERIFY(opt->fSecurity.pwd_hash.isEmpty());
        QVERIFY(opt->fSecurity.ap.isEmpty());
    }

    // "Configure..." opens the Internet-ID window on the same partner; turning the ID on there is written by OK.
    void configureOpensInternetId()
    {
        QVERIFY(openDialog());
        TModalWatch watch(TModalWatch::isA<TfmInternetId>, [](QWidget* aWindow) {
            auto* window = static_cast<TfmInternetId*>(aWindow);
            // Waits until the model holds an ID, then briefly more so that the status label has
            // been updated before it is read.
            QVERIFY(QTest::qWaitFor([&] { return window->model().hasInternetId(); }, kUiWaitMs));
            QTest::qWait(50);
            QCOMPARE(window->findChild<QLabel*>(QStringLiteral("lbStatus"))->text(),
                     QStringLiteral("Status: Connection not available"));
            qovtest::saveScreenshot(window, QStringLiteral("settings-internet-id"));
            window->model().turnOn();
            // The spy is set up after turnOn and before poll, so only the state change that the
            // poll brings is awaited.
            QSignalSpy changed(&window->model(), &TInternetIdModel::stateChanged);
            window->model().poll();
            QVERIFY(changed.wait(kUiWaitMs));
            QVERIFY(window->model().turnOffEnabled());
            // Rejecting closes only the Internet-ID window; the change made there stays in the
            // settings dialog's options.
            window->reject();
        });
        QVERIFY(TXInput::click(part<QPushButton>("pbDBIDConfigure")));
        QTRY_VERIFY_WITH_TIMEOUT(watch.done(), kUiWaitMs);
        QVERIFY(!watch.forcedClose());
        // The own server changed only the dialog's options; OK writes them.
        QVERIFY(!loadOptions(file())->fInternetId.use_internet_id);
        QVERIFY(TXInput::click(button(QDialogButtonBox::Ok)));
        QTRY_VERIFY_WITH_TIMEOUT(!fDialog->isVisible(), kUiWaitMs);
        QVERIFY(loadOptions(file())->fInternetId.use_internet_id);
    }
};

QOV_PRIVATE_IPC_TEST_MAIN(TestSettingsWindow)

#include "tst_settings_window.moc"
