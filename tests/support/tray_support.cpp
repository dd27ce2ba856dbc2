// Fixtures for the tray process and the notification panel.
#include "tray_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QRandomGenerator>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMutexLocker>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QUuid>
#include <QThread>
#include <QToolButton>
#include <QTreeWidgetItemIterator>
#include <QWidget>

#include "app_instance_thread.h"
#include "common_utils.h"
#include "global_host.h"
#include "host_module.h"
#include "host_session.h"
#include "host_tray_module.h"
#include "internet_id_settings_server.h"
#include "opt_base.h"
#include "settings_link.h"
#include "sockets_peer.h"
#include "ipc_channel.h"
#include "ipc_manager.h"
#include "my_message.h"
#include "notification_panel.h"
#include "notification_tree_widget.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace qovtest {

// --- TrayHostLink ---

TrayHostLink::TrayHostLink(const QString& aEndpoint, Handler aHandler)
    : fManager(std::make_unique<TIpcManager>())
    , fChannel(std::make_unique<TIpcChannel>(-1, aEndpoint))
    , fHandler(std::move(aHandler))
{
    // Every connection in this constructor is direct, so these handlers run on the thread of
    // whoever emits, which for channel traffic is the channel's own thread and not the test's
    // event loop. That is why fReceived sits behind fLock and the two flags are atomics.
    connect(fManager.get(), &TIpcManager::process, fManager.get(), &TIpcManager::defProcessXmlMsgClient,
            Qt::DirectConnection);
    // Decoded messages end in received(), which records each one and then passes it on to the
    // handler, if there is one.
    connect(fManager.get(), &TIpcManager::processXmlMsg, this, &TrayHostLink::received, Qt::DirectConnection);
    // Connected first, so it runs before the pump takes the link over.
    connect(fChannel.get(), &TIpcChannel::process, this, [this](TIpcChannel&) { fConnected = true; },
            Qt::DirectConnection);
    // Qt calls direct slots in the order they were connected, so the fConnected lambda above has
    // already run when the manager handles the channel's first traffic.
    connect(fChannel.get(), &TIpcChannel::process, fManager.get(), &TIpcManager::process, Qt::DirectConnection);
    // On disconnect, the channel is taken out of the manager before fEnded is set. A test that
    // sees isEnded() therefore no longer has the channel among the manager's channels.
    connect(fChannel.get(), &TIpcChannel::disconnectEvent, this,
            [this](TIpcChannel& aChannel) {
                fManager->removeChannel(&aChannel);
                fEnded = true;
            },
            Qt::DirectConnection);
    // The channel is registered with the manager before its thread starts, so the first events it
    // raises already find it there.
    fManager->addChannel(fChannel.get());
    fChannel->start();
}

TrayHostLink::~TrayHostLink()
{
    // A test that called close() earlier has it run a second time here.
    close();
}

void TrayHostLink::close()
{
    fManager->closeAllChannelsAndWait();
    // Waiting for the channel's thread means none of the lambdas above, which touch this object,
    // can still be running once close() returns and the destructor goes on.
    fChannel->wait();
}

void TrayHostLink::send(int aCode, const QString& aParam)
{
    // Only code and string_param are set; every other field keeps TMyMessage's default. sendMsg
    // goes through the manager, and this link's single channel is the only one registered with it.
    TMyMessage message;
    message.code = aCode;
    message.string_param = aParam;
    fManager->sendMsg(&message);
}

void TrayHostLink::received(TIpcChannel& aChannel, int aCode, QByteArray& aData)
{
    {
        // The lock is released before the handler runs, so a handler that calls takeMessage() or
        // codes() does not block on the non-recursive mutex.
        QMutexLocker lock(&fLock);
        fReceived.append(qMakePair(aCode, aData));
    }
    if (fHandler)
        fHandler(aChannel, aCode, aData);
}

bool TrayHostLink::takeMessage(int aCode, TMyMessage& aMessage, int aTimeout)
{
    // QDeadlineTimer treats a negative aTimeout as a deadline that never expires.
    const QDeadlineTimer deadline(aTimeout);
    for (;;) {
        {
            QMutexLocker lock(&fLock);
            for (int i = 0; i < fReceived.size(); ++i) {
                // The scan runs from the oldest entry, so with two messages of the same code the
                // earlier one is taken and removed. The rest stay for later calls. The list is
                // checked before the deadline, so aTimeout 0 still finds a message that is already
                // recorded.
                if (fReceived.at(i).first == aCode) {
                    aMessage.unSerialize(fReceived.takeAt(i).second);
                    return true;
                }
            }
        }
        if (deadline.hasExpired())
            return false;
        // QTest::qWait runs the test thread's events between scans, so work on this thread can
        // move on while the tray's answer is awaited.
        QTest::qWait(20);
    }
}

QList<int> TrayHostLink::codes()
{
    // A snapshot in arrival order. A code that arrived twice appears twice, and nothing is
    // removed.
    QMutexLocker lock(&fLock);
    QList<int> codes;
    for (const auto& entry : qAsConst(fReceived))
        codes.append(entry.first);
    return codes;
}

// --- HeldMarker ---

HeldMarker::HeldMarker(const QString& aName)
    : fThread(std::make_unique<TAppInstanceThread>(TAppInstanceThread::correctMutexName(aName),
                                                   TAppInstanceThread::InstanceValue))
{
    // The heartbeat thread starts only when this object created the marker. If the marker is held
    // elsewhere, isHeld() is false and no thread runs.
    fHeld = fThread->createMarker();
    if (fHeld)
        fThread->start();
}

HeldMarker::~HeldMarker() = default;

// --- XPointer ---

XPointer::XPointer()
    : fDisplay(XOpenDisplay(nullptr))
{
}

XPointer::~XPointer()
{
    // XOpenDisplay(nullptr) uses DISPLAY and returns null when it cannot connect. The other
    // methods use fDisplay unchecked, so callers test isOpen() first.
    if (fDisplay)
        XCloseDisplay(fDisplay);
}

void XPointer::moveTo(const QPoint& aGlobal)
{
    // A screen number of -1 means the screen the pointer is on, and the coordinates are
    // root-window coordinates. XSync returns only after the server has handled the event.
    XTestFakeMotionEvent(fDisplay, -1, aGlobal.x(), aGlobal.y(), CurrentTime);
    XSync(fDisplay, False);
}

void XPointer::press(int aButton)
{
    // aButton is an X button number: 1 is the left button and 3 the right one, which openMenu
    // uses.
    XTestFakeButtonEvent(fDisplay, static_cast<unsigned>(aButton), True, CurrentTime);
    XSync(fDisplay, False);
}

void XPointer::release(int aButton)
{
    XTestFakeButtonEvent(fDisplay, static_cast<unsigned>(aButton), False, CurrentTime);
    XSync(fDisplay, False);
}

void XPointer::click(const QPoint& aGlobal, int aButton)
{
    // There is no pause between the steps, so press and release land on the same spot straight
    // after the move.
    moveTo(aGlobal);
    press(aButton);
    release(aButton);
}

void XPointer::drag(const QPoint& aFrom, const QPoint& aTo, int aButton)
{
    moveTo(aFrom);
    press(aButton);
    // Only one motion event happens between press and release; no positions in between are sent.
    moveTo(aTo);
    release(aButton);
}

QPoint XPointer::windowOrigin(qulonglong aWindow)
{
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(fDisplay, static_cast<Window>(aWindow), DefaultRootWindow(fDisplay), 0, 0, &x, &y, &child);
    return QPoint(x, y);
}

bool XPointer::isAbove(qulonglong aUpper, qulonglong aLower)
{
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(fDisplay, DefaultRootWindow(fDisplay), &root, &parent, &children, &count))
        return false;
    // Children come bottom first.
    int upper = -1;
    int lower = -1;
    for (unsigned i = 0; i < count; ++i) {
        if (children[i] == aUpper)
            upper = int(i);
        if (children[i] == aLower)
            lower = int(i);
    }
    XFree(children);
    // Both windows must be direct children of the root; a window that is not found makes the
    // result false. Example: children [A, B, C] with aUpper C and aLower A gives 2 > 0, so true.
    return upper >= 0 && lower >= 0 && upper > lower;
}

// --- X tools ---

QString runTool(const QString& aProgram, const QStringList& aArguments)
{
    QProcess tool;
    // Standard error is not captured into the result; only standard output is returned.
    tool.start(aProgram, aArguments);
    // The tool may ask this process for something (the clipboard, say), so events keep flowing meanwhile.
    if (!QTest::qWaitFor([&tool] { return tool.state() == QProcess::NotRunning; }, 10000)) {
        // After 10 s the tool is killed and an empty string comes back. A program that cannot
        // start is already NotRunning, so the wait ends at once and its empty output is returned.
        tool.kill();
        tool.waitForFinished(1000);
        return QString();
    }
    return QString::fromLocal8Bit(tool.readAllStandardOutput());
}

QList<qulonglong> windowsOfProcess(qint64 aPid)
{
    // --all requires every condition to match, and --name ".*" accepts any title, so the search
    // selects visible windows by pid alone. The output holds one decimal window id per line.
    const QString found = runTool(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--all"),
                                                               QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                                               QString::number(aPid), QStringLiteral("--name"),
                                                               QStringLiteral(".*")});
    QList<qulonglong> windows;
    for (const QString& id : found.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        windows.append(id.toULongLong());
    return windows;
}

qulonglong waitForWindowOf(qint64 aPid, const QString& aTitle, int aTimeout)
{
    qulonglong found = 0;
    // Every listed window is checked, and found keeps the last one whose title matches. Each poll
    // runs one search plus one xdotool call per window.
    const auto seen = [&] {
        for (qulonglong window : windowsOfProcess(aPid)) {
            if (windowName(window) == aTitle)
                found = window;
        }
        return found != 0;
    };
    // Once found is set, the next poll returns true at once. On time-out the result is 0.
    return QTest::qWaitFor(seen, aTimeout) ? found : 0;
}

QRect windowGeometry(qulonglong aWindow)
{
    const QString shell = runTool(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"),
                                                               QStringLiteral("--shell"), QString::number(aWindow)});
    int values[4] = { 0, 0, 0, 0 };
    const char* const names[4] = { "X=", "Y=", "WIDTH=", "HEIGHT=" };
    int seen = 0;
    // Each line of the form NAME=value is matched against the four names. For example, "WIDTH=640"
    // gives mid(6) and so 640. Lines that start with none of the names are ignored.
    for (const QString& line : shell.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        for (int i = 0; i < 4; ++i) {
            if (line.startsWith(QLatin1String(names[i]))) {
                values[i] = line.mid(int(qstrlen(names[i]))).toInt();
                ++seen;
            }
        }
    }
    // Unless all four values were seen (no output from a vanished window or a failed tool), the
    // result is a null QRect of zero size.
    return seen == 4 ? QRect(values[0], values[1], values[2], values[3]) : QRect();
}

QString windowName(qulonglong aWindow)
{
    // trimmed() drops the trailing newline so that titles compare exactly.
    return runTool(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), QString::number(aWindow)}).trimmed();
}

// --- SystemTray ---

SystemTray::SystemTray()
{
    // trayer's error output goes to the test's own stderr; its standard output stays buffered in
    // fProcess.
    fProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A 200×32 px tray at the top-left corner, which is why firstIconCentre() is (12, 16): y = 32
    // / 2.
    fProcess.start(QStringLiteral("trayer"),
                   {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("left"),
                    QStringLiteral("--widthtype"), QStringLiteral("pixel"), QStringLiteral("--width"),
                    QStringLiteral("200"), QStringLiteral("--height"), QStringLiteral("32"),
                    QStringLiteral("--transparent"), QStringLiteral("false")});
    // If trayer does not start within 5 s, fReady stays false.
    if (!fProcess.waitForStarted(5000))
        return;
    // Qt is polled with events running until it sees a system tray, for up to 10 s.
    fReady = QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000);
}

SystemTray::~SystemTray()
{
    if (fProcess.state() != QProcess::NotRunning) {
        fProcess.terminate();
        // The process gets 3 s to end after terminate(), then it is killed.
        if (!fProcess.waitForFinished(3000)) {
            fProcess.kill();
            fProcess.waitForFinished(3000);
        }
    }
}

// --- PanelLinks ---

namespace {
// How long openHostLink waits for the tray module to count the new channel.
constexpr int LinkMs = 10000;
}

PanelLinks::PanelLinks(bool aOnHostEndpoint)
{
    // "panel" followed by the first 12 hex digits of a fresh UUID gives a user of its own for each
    // object. The marker and endpoint names built from it therefore match no other run.
    const QString user = QStringLiteral("panel") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    fUser = user;
    // qputenv changes USER for the whole test process, not just for this object.
    qputenv("USER", user.toLatin1());
    TGlobalHost::fIsAgent = true;
    fFile = fDir.filePath(THostOpt::OptionsFileName);
    // The default options file name points into the temporary directory before resetOptions()
    // writes the file there.
    TOptBase::fDefaultFileName = fFile;
    // The constructor stops before any server exists. fServer stays null, and settingsEndpoint()
    // dereferences it, so callers check error() first.
    if (!fDir.isValid() || !resetOptions()) {
        fError = QStringLiteral("no options file");
        return;
    }
    fServer = std::make_unique<TInternetIdSettingsServer>(nullptr);
    if (aOnHostEndpoint) {
        // The server is still started when the marker is not held. A later listen failure replaces
        // this message in fError.
        if (!holdHostMarker(true))
            fError = QStringLiteral("the host marker is taken");
        fServer->fServerName = TAppInstanceThread::Ipc_QOV_User_Agent + user;
    } else {
        fServer->fServerName = uniqueEndpoint(QStringLiteral("panel_settings_"));
    }
    if (!fServer->startListen())
        fError = QStringLiteral("the settings server does not listen");
    // The host module is created even when an error is already recorded.
    fHostModule = std::make_unique<THostModule>();
}

PanelLinks::~PanelLinks()
{
    // closeTray() runs first, so the host link, whose handler may call fHostModule, is gone before
    // fHostModule is reset.
    closeTray();
    fHostModule.reset();
    fServer.reset();
}

QString PanelLinks::settingsEndpoint() const
{
    return fServer->fServerName;
}

bool PanelLinks::resetOptions()
{
    using namespace settingslink;
    // The baseline is written with a port from freePort(). If it cannot be written, the manager's
    // settings are left unchanged.
    if (!writeBaseline(fFile, 5650, freePort(), false))
        return false;
    // The Internet-ID part is read back from the file just written, not from memory.
    TGlobalHost::fInternetIdManager.setSettings(loadOptions(fFile)->fInternetId);
    return true;
}

bool PanelLinks::openTray()
{
    // Closing first also empties the session registry, so every openTray() starts with no
    // sessions.
    closeTray();
    // A random 64-bit number in decimal is a new key on each call, and so a new endpoint name
    // through ipcEndpointName.
    fKey = QString::number(QRandomGenerator::global()->generate64());
    fTray = std::make_unique<THostTrayModule>();
    return fTray->initIPC(fKey);
}

QString PanelLinks::trayEndpoint() const
{
    return TCommonUtils::ipcEndpointName(fKey);
}

bool PanelLinks::openHostLink(THostEnd aEnd)
{
    // With Recorder the handler stays empty, so the tray's requests are only recorded by
    // TrayHostLink.
    TrayHostLink::Handler handler;
    if (aEnd == THostEnd::HostModule) {
        handler = [this](TIpcChannel& aChannel, int aCode, QByteArray& aData) {
            fHostModule->processXmlMsgTray(aChannel, aCode, aData);
        };
    }
    // The count is taken before connecting, so the wait ends only for this new link and not for
    // one made earlier.
    const int before = fTray->ipcManager().getActiveChannelCount();
    fHostLink = std::make_unique<TrayHostLink>(trayEndpoint(), handler);
    // qWaitFor runs the test thread's events while it waits, so the tray module's server in this
    // thread can take the connection.
    return QTest::qWaitFor([&] { return fTray->ipcManager().getActiveChannelCount() > before; }, LinkMs);
}

void PanelLinks::closeTray()
{
    // The link goes before the tray module that serves its endpoint, and the registry is emptied
    // last.
    fHostLink.reset();
    fTray.reset();
    TGlobalHost::fSessionManager.clearSessions();
}

bool PanelLinks::holdHostMarker(bool aHeld)
{
    if (!aHeld) {
        fHostMarker.reset();
        return true;
    }
    // A marker object that failed to hold is kept, so later calls return false again without a new
    // attempt.
    if (!fHostMarker)
        fHostMarker = std::make_unique<HeldMarker>(TAppInstanceThread::Mutex_QOV_User_Agent + fUser);
    return fHostMarker->isHeld();
}

bool PanelLinks::isHostMarkerAlive() const
{
    // The name is corrected the same way HeldMarker corrects it, so both look at the same marker.
    return TAppInstanceThread::isMutexAlive(
        TAppInstanceThread::correctMutexName(TAppInstanceThread::Mutex_QOV_User_Agent + fUser),
        THostServiceProbe::ProbeTimeout);
}

// --- panel layout ---

bool isPanelLaidOut(TNotificationPanel& aPanel)
{
    // Pending LayoutRequest events for all objects are delivered first, so size() and sizeHint()
    // reflect every queued layout change.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (aPanel.size() != aPanel.sizeHint())
        return false;
    const auto* content = aPanel.findChild<QWidget*>(QStringLiteral("pnContent"));
    if (!content)
        return false;
    const QRegion contentArea(QRect(content->mapTo(&aPanel, QPoint(0, 0)), content->size()));
    // Mini panels skip the mask check. Otherwise, any content pixel outside the mask leaves the
    // difference non-empty.
    if (!aPanel.isMini() && !(contentArea - aPanel.mask()).isEmpty())
        return false;
    auto* list = aPanel.findChild<TNotificationTreeWidget*>(QStringLiteral("twSessions"));
    if (!list)
        return false;
    // A hidden list has no rows to check, so the panel counts as laid out.
    if (list->isHidden())
        return true;
    if (list->height() != list->preferredSize().height())
        return false;
    const int closeLeft = list->header()->sectionViewportPosition(1);
    // The close column's inclusive x range in viewport coordinates. Position 200 and size 24 give
    // 200..223.
    const int closeRight = closeLeft + list->header()->sectionSize(1) - 1;
    for (QTreeWidgetItemIterator it(list); *it; ++it) {
        QWidget* cell = list->itemWidget(*it, 1);
        auto* button = qobject_cast<QToolButton*>(cell);
        // The cell widget is either the button itself or a container holding one. A row without a
        // button fails the check.
        if (!button && cell)
            button = cell->findChild<QToolButton*>();
        if (!button)
            return false;
        const QPoint centre = button->mapTo(list->viewport(), button->rect().center());
        const QRect row = list->visualItemRect(*it);
        // The button's centre must lie inside the close column horizontally and inside its own row
        // vertically.
        if (centre.x() < closeLeft || centre.x() > closeRight || centre.y() < row.top() || centre.y() > row.bottom())
            return false;
    }
    return true;
}

// --- PanelTwin ---

PanelTwin::PanelTwin()
    : fTrayLink(std::make_unique<TIpcManager>())
{
    // The settings process's panel has no tray icon; a twin must not put a second icon into the tray.
    TGlobalHost::fIsConfig = true;
    // The panel keeps a reference to fTrayLink. The destructor deletes the panel in its body,
    // before the member fTrayLink is destroyed.
    fPanel = new TNotificationPanel(*fTrayLink);
    // show() with WA_DontShowOnScreen runs the panel's show and layout path without mapping a
    // window.
    fPanel->setAttribute(Qt::WA_DontShowOnScreen);
    fPanel->show();
}

PanelTwin::~PanelTwin()
{
    delete fPanel;
}

bool PanelTwin::settle(int aTimeout)
{
    // The null check covers a panel that is already gone, and events keep running between checks.
    return QTest::qWaitFor([this] { return fPanel && isPanelLaidOut(*fPanel); }, aTimeout);
}

QPoint PanelTwin::offsetOf(const char* aName)
{
    // A name that findChild() does not find gives a null part, and so (-1, -1).
    return offsetOf(fPanel->findChild<QWidget*>(QLatin1String(aName)));
}

QPoint PanelTwin::offsetOf(QWidget* aPart)
{
    // The part's centre mapped into panel coordinates; (-1, -1) stands for a missing part.
    return aPart ? aPart->mapTo(fPanel, aPart->rect().center()) : QPoint(-1, -1);
}

// --- registry ---

THostSession* addLiveSession(const QString& aDevice, const QString& aIp, bool aDirect)
{
    auto session = std::make_unique<THostSession>();
    // A fresh UUID as the id, in QUuid's default braced form.
    session->id = QUuid::createUuid().toString();
    session->peerVersion.device_name = aDevice;
    session->ip = aIp;
    session->is_direct_connection = aDirect;
    // When the registry refuses the session, the unique_ptr deletes it. Only on success does
    // ownership pass to the registry through release().
    if (!TGlobalHost::fSessionManager.addSession(*session))
        return nullptr;
    return session.release();
}

qulonglong SystemTray::openMenu(XPointer& aPointer, qint64 aPid, int aTimeout)
{
    // Windows that already exist are recorded, so only a window that appears after a press can
    // count as the menu.
    const QList<qulonglong> before = windowsOfProcess(aPid);
    qulonglong menu = 0;
    const auto menuShown = [&] {
        // A menu is taller than the icon and the tool tip.
        for (qulonglong window : windowsOfProcess(aPid)) {
            if (!before.contains(window) && windowGeometry(window).height() > 30)
                menu = window;
        }
        return menu != 0;
    };
    const auto pressIcon = [&] {
        // A right click (button 3) on the first icon, sent again on each outer poll until the icon
        // has docked.
        aPointer.click(firstIconCentre(), 3);
        // Each press waits up to 1 s for the menu. The outer qWaitFor repeats the press until
        // aTimeout runs out.
        return QTest::qWaitFor(menuShown, 1000);
    };
    return QTest::qWaitFor(pressIcon, aTimeout) ? menu : 0;
}

// For a menu at top 100 with height 90: 100 + 90 * 5 / 6 = 175, the middle of the third entry,
// which spans 160..190.
QPoint SystemTray::lastEntryOf(const QRect& aMenu)
{
    // Three entries: the middle of the last third.
    return QPoint(aMenu.center().x(), aMenu.top() + aMenu.height() * 5 / 6);
}

// --- screenshots ---

QString saveScreenScreenshot(const QRect& aRect, const QString& aName)
{
    // Window id 0 grabs from the whole screen, so the rectangle is in screen coordinates and takes
    // in windows of any process.
    QScreen* screen = QGuiApplication::primaryScreen();
    return saveScreenshot(screen->grabWindow(0, aRect.x(), aRect.y(), aRect.width(), aRect.height()).toImage(), aName);
}

} // namespace qovtest
