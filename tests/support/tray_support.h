// Fixtures for the tray process and the notification panel: the host's end of the tray link, a pointer driven
// through the X server, X tools on windows of other processes, a system tray, and screenshots.
#pragma once

#include "window_support.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <memory>

#include "settings_peer.h"

class QWidget;
class TAppInstanceThread;
class THostModule;
class THostSession;
class THostTrayModule;
class TNotificationPanel;
class TInternetIdSettingsServer;
class TIpcChannel;
class TIpcManager;
class TMyMessage;

typedef struct _XDisplay Display;

namespace qovtest {

// The host service's end of a tray link, opened by name like the host opens it. Messages that the tray sends
// are recorded, or handed to a handler on the link's thread.
class TrayHostLink : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<void(TIpcChannel&, int, QByteArray&)>;

    explicit TrayHostLink(const QString& aEndpoint, Handler aHandler = Handler());
    ~TrayHostLink() override;

    // The connection to the tray is made (the hello may still be on its way).
    bool isConnected() const { return fConnected; }
    // The link has ended (or never connected).
    bool isEnded() const { return fEnded; }
    void send(int aCode, const QString& aParam = QString());
    // Takes the first recorded message of aCode, waiting at most aTimeout ms while events are processed.
    bool takeMessage(int aCode, TMyMessage& aMessage, int aTimeout);
    QList<int> codes();
    // Ends the link and waits for its thread.
    void close();

private:
    void received(TIpcChannel& aChannel, int aCode, QByteArray& aData);

    std::unique_ptr<TIpcManager> fManager;
    std::unique_ptr<TIpcChannel> fChannel;
    Handler fHandler;
    std::atomic<bool> fConnected { false };
    std::atomic<bool> fEnded { false };
    QMutex fLock;
    QList<QPair<int, QByteArray>> fReceived;
};

// A single-instance marker that this test holds, with its heartbeat, until the object goes.
class HeldMarker
{
public:
    // aName as the program names it (prefix and user); spaces are removed.
    explicit HeldMarker(const QString& aName);
    ~HeldMarker();
    bool isHeld() const { return fHeld; }

private:
    std::unique_ptr<TAppInstanceThread> fThread;
    bool fHeld = false;
};

// The pointer, moved and clicked through the XTest extension on the display of DISPLAY, so that windows get
// real X events. Every call waits until the server has handled it.
class XPointer
{
public:
    XPointer();
    ~XPointer();
    bool isOpen() const { return fDisplay != nullptr; }
    void moveTo(const QPoint& aGlobal);
    void press(int aButton = 1);
    void release(int aButton = 1);
    void click(const QPoint& aGlobal, int aButton = 1);
    // Press at aFrom, one move to aTo, release there.
    void drag(const QPoint& aFrom, const QPoint& aTo, int aButton = 1);
    // Where the X server has the window's top-left corner now.
    QPoint windowOrigin(qulonglong aWindow);
    // True when the X server stacks top-level aUpper above top-level aLower.
    bool isAbove(qulonglong aUpper, qulonglong aLower);

private:
    Display* fDisplay = nullptr;
};

// X tools on windows of any process of this display.
QString runTool(const QString& aProgram, const QStringList& aArguments);
// Visible top-level windows that carry the process id aPid.
QList<qulonglong> windowsOfProcess(qint64 aPid);
// The window's place on the screen; an empty rectangle when the window is gone.
QRect windowGeometry(qulonglong aWindow);
// The first visible window of process aPid with exactly the title aTitle, waiting at most aTimeout ms; 0 when none.
qulonglong waitForWindowOf(qint64 aPid, const QString& aTitle, int aTimeout);
QString windowName(qulonglong aWindow);

// A system tray on this display, from a tray program started for the test and ended with it.
class SystemTray
{
public:
    SystemTray();
    ~SystemTray();
    // True once the tray's selection has an owner.
    bool isReady() const { return fReady; }
    // Where the first icon sits (its centre).
    static QPoint firstIconCentre() { return QPoint(12, 16); }
    // Opens the context menu of the first icon, which process aPid shows, and returns the menu's window; 0 when
    // none opens in time. The icon docks a moment after its process starts, so the press is repeated.
    qulonglong openMenu(XPointer& aPointer, qint64 aPid, int aTimeout);
    // The middle of the last entry of a menu of three entries of one height.
    static QPoint lastEntryOf(const QRect& aMenu);

private:
    QProcess fProcess;
    bool fReady = false;
};

// The far ends of a panel's two links inside this test: a host's settings server on an options file of its own
// and on this process's registry, and the tray module's link server with the host's end of the tray link, which
// hands the tray's requests to the host module's own handler or only records them. Sets a USER of its own.
class PanelLinks
{
public:
    enum class THostEnd { Recorder, HostModule };

    // aOnHostEndpoint: the settings link is served where a window finds a host of this user (whose marker is held
    // here); otherwise on a name of its own.
    explicit PanelLinks(bool aOnHostEndpoint);
    ~PanelLinks();
    // Empty once every part is up.
    QString error() const { return fError; }
    QString optionsFile() const { return fFile; }
    QString settingsEndpoint() const;

    // Writes the options every case starts from and hands their Internet-ID part to the manager.
    bool resetOptions();
    // A tray module of its own serving a fresh key.
    bool openTray();
    THostTrayModule& tray() { return *fTray; }
    QString trayEndpoint() const;
    // The host's end of the tray link; true once the tray has it.
    bool openHostLink(THostEnd aEnd);
    TrayHostLink& hostLink() { return *fHostLink; }
    // Ends the tray link and the tray module, and empties the registry.
    void closeTray();
    // Holds, or lets go of, the marker of this user's host service (its settings link stays served either way);
    // true once it is as asked. A marker taken again is alive only after its first heartbeat.
    bool holdHostMarker(bool aHeld);
    // This user's host-service marker has a moving heartbeat; telling it takes up to one heartbeat.
    bool isHostMarkerAlive() const;

private:
    QTemporaryDir fDir;
    QString fFile;
    QString fKey;
    QString fError;
    QString fUser;
    std::unique_ptr<HeldMarker> fHostMarker;
    std::unique_ptr<TInternetIdSettingsServer> fServer;
    std::unique_ptr<THostModule> fHostModule;
    std::unique_ptr<THostTrayModule> fTray;
    std::unique_ptr<TrayHostLink> fHostLink;
};

// True when the panel is laid out for what it shows: its size is the one its layout asks for once every pending
// layout change is in, its mask takes in all of its content, and its session list has the height set for its rows
// with every close control inside its row's close cell. After a new status the panel lays out in steps on timers;
// between them its size can match for a moment while the list is still too high and a close control still sits
// over the text column, so a click aimed then would miss it.
bool isPanelLaidOut(TNotificationPanel& aPanel);

// A panel built in this test and never put on the screen, laid out as the tray process lays out its own when
// both show the same status: where its parts sit tells where to click on the other process's panel. It has no
// tray icon, and its links are its own (it finds the host of this USER as any panel does).
class PanelTwin
{
public:
    PanelTwin();
    ~PanelTwin();
    TNotificationPanel& panel() { return *fPanel; }
    // True once its size is the one its layout asks for.
    bool settle(int aTimeout);
    // Where the middle of a part of the panel (found by its name, or given) lies in the panel.
    QPoint offsetOf(const char* aName);
    QPoint offsetOf(QWidget* aPart);

private:
    std::unique_ptr<TIpcManager> fTrayLink;
    TNotificationPanel* fPanel = nullptr;
};

// A session as the host's logon leaves it, added to the process's registry, which owns it; null when refused.
THostSession* addLiveSession(const QString& aDevice, const QString& aIp, bool aDirect);


// A part of the screen as the X server shows it (windows of any process).
QString saveScreenScreenshot(const QRect& aRect, const QString& aName);

} // namespace qovtest

// A Qt Test main that first moves the test into an IPC namespace of its own, so that the markers it holds or
// looks for meet no other process's.
#define QOV_PRIVATE_IPC_TEST_MAIN(TestObject)                                                    \
    int main(int argc, char** argv)                                                              \
    {                                                                                            \
        qovtest::enterPrivateIpcNamespace(argc, argv);                                           \
        QApplication app(argc, argv);                                                            \
        TestObject test;                                                                         \
        QTEST_SET_MAIN_SOURCE_PATH                                                               \
        return QTest::qExec(&test, argc, argv);                                                  \
    }
