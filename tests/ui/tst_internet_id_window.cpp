// The Internet-ID window driven by real X input under Xvfb, linked to a settings server inside this process: the
// waiting state, the ID with its Advanced menu, Get New ID pressed twice, and a server chosen in the server list.
#include <QtTest>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <QDialogButtonBox>

#include <memory>

#include "common_utils.h"
#include "fm_internet_id.h"
#include "fm_server_list.h"
#include "settings_setups.h"
#include "tray_support.h"
#include "window_support.h"

using namespace qovtest::settingslink;
using qovtest::TXInput;
using qovtest::kUiWaitMs;

namespace {
const QString ShownId = QStringLiteral("987-654-321-098");

// Picks an entry of the next popup menu from inside the menu's own event loop, once it is on screen.
class TMenuPick : public QObject
{
public:
    TMenuPick(const QString& aEntry, const QString& aScreenshot)
    {
        connect(&fTimer, &QTimer::timeout, this, [this, aEntry, aScreenshot] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || !menu->isVisible())
                return;
            fTimer.stop();
            QTest::qWait(100);
            qovtest::saveScreenshot(menu->grab().toImage(), aScreenshot);
            for (QAction* action : menu->actions()) {
                fSeen.append(action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (off)")));
                if (action->text() == aEntry && action->isEnabled())
                    fPicked = TXInput::click(menu, menu->actionGeometry(action).center());
            }
            if (!fPicked)
                menu->close();
        });
        fTimer.start(50);
    }
    bool picked() const { return fPicked; }
    QStringList seen() const { return fSeen; }

private:
    QTimer fTimer;
    bool fPicked = false;
    QStringList fSeen;
};
} // namespace

class TestInternetIdWindow : public QObject
{
    Q_OBJECT

    template <class T>
    T* part(const char* aName)
    {
        return fWindow->findChild<T*>(QLatin1String(aName));
    }
    bool openWindow(const QString& aEndpoint)
    {
        fWindow = std::make_unique<TfmInternetId>(nullptr, aEndpoint);
        return qovtest::showActive(fWindow.get());
    }
    bool showsStatus()
    {
        return QTest::qWaitFor([this] { return fWindow->model().hasStatus(); }, kUiWaitMs);
    }
    // Asks for the status now and waits for its reply, which comes after every request sent before.
    bool freshStatus()
    {
        QSignalSpy changed(&fWindow->model(), &TInternetIdModel::stateChanged);
        fWindow->model().poll();
        return changed.wait(kUiWaitMs) || !changed.isEmpty();
    }
    // Opens the Advanced menu with a click and picks aEntry in it.
    QStringList pickAdvanced(const QString& aEntry, const QString& aScreenshot)
    {
        TMenuPick pick(aEntry, aScreenshot);
        if (!TXInput::click(part<QToolButton>("tbAdvanced")))
            return {};
        if (!QTest::qWaitFor([&] { return pick.picked() || !pick.seen().isEmpty(); }, kUiWaitMs))
            return {};
        return pick.picked() ? pick.seen() : QStringList();
    }

    InProcessSetup fSetup;
    std::unique_ptr<TfmInternetId> fWindow;

private slots:
    void initTestCase() { QVERIFY2(fSetup.start().isEmpty(), "no settings server"); }

    void init() { QVERIFY(fSetup.reset()); }

    void cleanup()
    {
        fWindow.reset();
        fSetup.cleanup();
    }

    // Without a partner the window shows its placeholders, and the Advanced menu cannot be opened.
    void waitingWithoutLink()
    {
        QVERIFY(openWindow(qovtest::uniqueEndpoint(QStringLiteral("nobody"))));
        QTest::qWait(TInternetIdModel::FirstPollDelay + 500);
        QCOMPARE(part<QLineEdit>("leId")->text(), QStringLiteral("-"));
        QVERIFY(part<QLineEdit>("leId")->isReadOnly());
        QCOMPARE(part<QLabel>("lbServer")->text(), QStringLiteral("Server:"));
        QCOMPARE(part<QLabel>("lbStatus")->text(), QStringLiteral("Status:"));
        QVERIFY(!part<QToolButton>("tbAdvanced")->isEnabled());
        QVERIFY(part<QPushButton>("pbGetNewId")->isHidden());
        QCOMPARE(fWindow->windowTitle(), QStringLiteral("Internet-ID"));
        qovtest::saveScreenshot(fWindow.get(), QStringLiteral("internet_id-waiting"));
    }

    // The host's ID in display form, the server and status; Turn On from the menu reaches the host, and the menu
    // then offers Turn Off instead; Copy puts the ID on the clipboard.
    void advancedMenuSwitches()
    {
        QVERIFY(openWindow(fSetup.endpoint()));
        QVERIFY(showsStatus());
        QTRY_COMPARE_WITH_TIMEOUT(part<QLineEdit>("leId")->text(), ShownId, kUiWaitMs);
        QCOMPARE(part<QLabel>("lbServer")->text(), QStringLiteral("Server: 127.0.0.1:%1").arg(fSetup.idServerPort()));
        QCOMPARE(part<QLabel>("lbStatus")->text(), QStringLiteral("Status: Turned off"));
        QVERIFY(part<QToolButton>("tbAdvanced")->isEnabled());
        qovtest::saveScreenshot(fWindow.get(), QStringLiteral("internet_id-shown"));

        const QStringList seen = pickAdvanced(QStringLiteral("Turn On"), QStringLiteral("internet_id-menu-off"));
        QCOMPARE(seen, (QStringList{"Turn On", "Turn Off (off)", "Get New ID", "Select Internet-ID Server"}));
        QTRY_VERIFY_WITH_TIMEOUT(loadOptions(fSetup.file())->fInternetId.use_internet_id, kUiWaitMs);
        QVERIFY(freshStatus());
        QVERIFY(pickAdvanced(QStringLiteral("Turn Off"), QStringLiteral("internet_id-menu-on")).size() == 4);
        QTRY_VERIFY_WITH_TIMEOUT(!loadOptions(fSetup.file())->fInternetId.use_internet_id, kUiWaitMs);

        QVERIFY(TXInput::click(part<QLabel>("lbCopy"), QPoint(8, part<QLabel>("lbCopy")->height() / 2)));
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), ShownId, kUiWaitMs);
    }

    // A host without an Internet-ID: only "Get New ID" is offered; two presses before the reply ask once, and the
    // reply shows the new ID with the Advanced menu.
    void getNewIdOnce()
    {
        {
            auto opt = loadOptions(fSetup.file());
            opt->fInternetId.internet_id.clear();
            QVERIFY(opt->save(true));
            TGlobalHost::fInternetIdManager.setSettings(opt->fInternetId);
        }
        QVERIFY(openWindow(fSetup.endpoint()));
        QVERIFY(showsStatus());
        auto* button = part<QPushButton>("pbGetNewId");
        QTRY_VERIFY_WITH_TIMEOUT(button->isVisible(), kUiWaitMs);
        QVERIFY(part<QWidget>("pnIdText")->isHidden());
        QVERIFY(part<QWidget>("pnCopy")->isHidden());
        QCOMPARE(part<QLabel>("lbStatus")->text(), QStringLiteral("Status: Not configured"));
        qovtest::saveScreenshot(fWindow.get(), QStringLiteral("internet_id-no-id"));

        QVERIFY(TXInput::doubleClick(button));
        QTRY_VERIFY_WITH_TIMEOUT(!loadOptions(fSetup.file())->fInternetId.internet_id.isEmpty(), kUiWaitMs);
        const QString first = loadOptions(fSetup.file())->fInternetId.internet_id;
        QVERIFY(freshStatus());
        // A second request would have replaced the ID before this reply.
        QCOMPARE(loadOptions(fSetup.file())->fInternetId.internet_id, first);
        QCOMPARE(part<QLineEdit>("leId")->text(), TCommonUtils::decorateInternetId(first));
        QVERIFY(button->isHidden());
        QVERIFY(part<QToolButton>("tbAdvanced")->isEnabled());
        qovtest::saveScreenshot(fWindow.get(), QStringLiteral("internet_id-new-id"));
    }

    // Select Internet-ID Server opens the list on the host's settings; choosing the default row and OK sends the
    // choice, and the window then shows the default server.
    void serverChosenInList()
    {
        QVERIFY(openWindow(fSetup.endpoint()));
        QVERIFY(showsStatus());
        QTRY_VERIFY_WITH_TIMEOUT(part<QToolButton>("tbAdvanced")->isEnabled(), kUiWaitMs);
        QVERIFY(!pickAdvanced(QStringLiteral("Select Internet-ID Server"), QStringLiteral("internet_id-menu")).isEmpty());
        TfmServerList* list = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((list = fWindow->findChild<TfmServerList*>()) && list->isVisible(), kUiWaitMs);
        QVERIFY(QTest::qWaitForWindowExposed(list, kUiWaitMs));
        auto* tree = list->findChild<QTreeWidget*>(QStringLiteral("twServers"));
        QCOMPARE(tree->topLevelItemCount(), 2);
        QCOMPARE(tree->currentItem(), tree->topLevelItem(1));
        qovtest::saveScreenshot(list, QStringLiteral("internet_id-server-list"));
        QVERIFY(TXInput::click(tree->viewport(), tree->visualItemRect(tree->topLevelItem(0)).center()));
        QTRY_COMPARE_WITH_TIMEOUT(tree->currentItem(), tree->topLevelItem(0), kUiWaitMs);
        auto* buttons = list->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        QVERIFY(TXInput::click(buttons->button(QDialogButtonBox::Ok)));
        QTRY_VERIFY_WITH_TIMEOUT(loadOptions(fSetup.file())->fInternetId.selected_server_id.isEmpty(), kUiWaitMs);
        QVERIFY(freshStatus());
        QCOMPARE(part<QLabel>("lbServer")->text(), QStringLiteral("Server: Default"));
        QCOMPARE(loadOptions(fSetup.file())->fInternetId.server_list.size(), 1);
    }
};

QOV_PRIVATE_IPC_TEST_MAIN(TestInternetIdWindow)

#include "tst_internet_id_window.moc"
