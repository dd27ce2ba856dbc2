// What the notification panel shows and what its controls ask of the host, kept apart from the widgets.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSet>
#include <QString>
#include <QTimer>

#include "host_session_manager.h"
#include "internet_id_settings_client.h"
#include "stoppable_thread.h"

#include <functional>
#include <memory>

class TIpcChannel;
class TIpcManager;

// Probes the host service's markers once, in order, until one is alive, and hands the answer to aDone on its own
// thread. Owner: TNotificationPanelModel, one probe at a time. Stop: requestStop(), which ends a marker's probe
// within one 200 ms sample; aDone is then not called. Awaited by: its destructor.
class THostServiceProbe : public TStoppableThread
{
public:
    static constexpr int ProbeTimeout = 5000;

    THostServiceProbe(const QStringList& aMarkerNames, std::function<void(bool)> aDone);
    ~THostServiceProbe() override;

protected:
    void run() override;

private:
    const QStringList fMarkerNames;
    const std::function<void(bool)> fDone;
};

// Lives on the GUI thread. The status comes over the settings link, which the model owns; ending a session,
// closing a mode and quitting go over the tray link of the tray module, which outlives the model.
// Replies are handed from the link's thread to the GUI thread without waiting for it, so destroying the model
// while a reply is on its way never leaves either thread waiting for the other: the link stops delivering,
// its thread is awaited, and hand-overs still queued go with the model.
class TNotificationPanelModel : public QObject
{
    Q_OBJECT
public:
    enum TRowKind : int { RowSession = 1, RowMode = 2 };

    static constexpr int ConnectDelay = 100;
    static constexpr int FirstPollDelay = 500;
    static constexpr int PollInterval = 3000;

    static const QString NoValueText;
    static const QString SessionIconPath;
    static const QString ModeIconPath;
    static const QString TickConnectedPath;
    static const QString TickConnectingPath;
    static const QString TickIdlePath;

    // One line of the session list: a session, or one of its screen modes under it.
    struct TRow
    {
        TRowKind kind = RowSession;
        QString id;
        QString text;
        QString iconPath;
        // Its close control was used; it stays used until the list is rebuilt.
        bool closePressed = false;
    };

    explicit TNotificationPanelModel(TIpcManager& aTrayLink, QObject* aParent = nullptr);
    ~TNotificationPanelModel() override;

    // Opens the settings link after ConnectDelay ms, to aEndpoint or, when empty, to the endpoint that the
    // markers name at that moment; asks for the status after FirstPollDelay ms and then every PollInterval ms.
    void start(const QString& aEndpoint = QString());

    QString internetIdText() const { return fInternetIdText; }
    QString passwordText() const { return fPasswordText; }
    QString statusText() const { return fStatusText; }
    QString statusIconPath() const { return fStatusIconPath; }
    bool newPasswordEnabled() const { return fNewPasswordEnabled; }
    const QList<TRow>& rows() const { return fRows; }
    // The number of list lines: sessions plus the modes shown under them.
    int rowCount() const { return fRows.size(); }

    bool hasTrayLink();
    bool hasSettingsLink();

    // Asks the host for its status (settings link).
    void poll();
    // Greys the new-password control until the next changed status and asks the host for a new password.
    void requestNewPassword();
    // Ask the host to end a session or close one screen mode (tray link); false when no tray link is up.
    bool endSession(const QString& aSessionId);
    bool closeMode(const QString& aModeId);
    // Asks the host to quit remote access; false, with nothing sent, when no tray link is up, because then
    // nobody would end the host and it would go on accepting viewers.
    bool requestQuit();

    // Tells whether a host service is alive: its marker of this user or its machine-wide one has a moving
    // heartbeat. A live marker takes up to about 2.2 s to tell and a stale one the whole probe time, so the probe
    // runs on a thread of its own and hostServiceChecked follows on this thread; while one runs, another call
    // starts nothing.
    void checkHostService();
    bool isCheckingHostService() const { return fHostProbe != nullptr; }
    static QStringList hostServiceMarkers();

    // Applies one message of the settings link; only a changed status changes anything.
    void applyMessage(int aCode, const QByteArray& aDocument);
    // Applies the registry document of a status reply; false when it equals the last one applied.
    bool applyStatus(const QByteArray& aStatus);

    // The mode text and icon for a mode kind that the panel shows; false for kinds it does not show.
    static bool getModeInfoForUi(const THostSessionMode& aMode, QString& aText, QString& aIconPath);
    // The status icon for the Internet-ID flags.
    static QString statusIconFor(bool aConnected, bool aConnecting);
    // A session's line: the viewer's device name and where it came from.
    static QString sessionText(const THostSession& aSession);

    TInternetIdSettingsClient& settingsClient() { return fSettingsClient; }

signals:
    // A changed status has been applied; the texts, the icon and the rows are new.
    void statusChanged();
    // The answer of checkHostService.
    void hostServiceChecked(bool aAlive);

private:
    void connectSettingsLink(const QString& aEndpoint);
    bool sendOnTrayLink(int aCode, const QString& aParam);
    void markClosePressed(TRowKind aKind, const QString& aId);
    void rebuildRows();
    void finishHostCheck(bool aAlive);

    TIpcManager& fTrayLink;
    TInternetIdSettingsClient fSettingsClient;
    THostSessionManager fHostState;
    QByteArray fLastStatus;
    QTimer fPollTimer;

    QString fInternetIdText;
    QString fPasswordText;
    QString fStatusText;
    QString fStatusIconPath;
    bool fNewPasswordEnabled = true;
    QList<TRow> fRows;
    // Declared last, so that it is stopped and awaited before anything it reports to goes.
    std::unique_ptr<THostServiceProbe> fHostProbe;
};

// Where the panel goes on its screen; A is the screen's available area, whose last column is A.right().
namespace TPanelPlacement {

// How near (in pixels) the panel's right or bottom edge must come to the area's edge to snap to it.
constexpr int SnapDistance = 14;

// The panel's top-left corner that puts its centre on the area's centre (integer halves, inclusive edges).
QPoint centred(const QRect& aAvailable, const QSize& aSize);
// The panel's next top-left corner in a drag by aDelta from aPos: snapped to the right edge when its right
// edge comes within SnapDistance of it, and then also to the bottom edge when that is as near.
QPoint dragged(const QRect& aAvailable, const QRect& aFrame, const QPoint& aPos, const QPoint& aDelta);
// The left edge of the minimised tab: its last column on the area's last column; one column further left
// when the desktop has more than one screen.
int tabLeft(const QRect& aAvailable, int aTabWidth, bool aMultiScreen);

} // namespace TPanelPlacement
