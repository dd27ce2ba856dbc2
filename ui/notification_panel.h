// The tray process's window: the Internet-ID, the password, the status and the sessions, with the tray icon.
#pragma once

#include <QEasingCurve>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include "notification_panel_model.h"

#include <functional>

class QAbstractAnimation;
class QGraphicsBlurEffect;
class QMenu;
class QScreen;
class QSystemTrayIcon;
class QToolButton;
class TIpcManager;
class TMyHoverLabel;
class Ui_TNotificationPanel;

// A frameless, translucent top-level that deletes itself when closed. It shows what its model holds and
// hands its controls to the model; it also moves: dragged by its header, snapped to the right and bottom
// edges, and minimised to a tab at the right edge of the screen.
class TNotificationPanel : public QWidget
{
    Q_OBJECT
public:
    static constexpr int SlideDuration = 400;
    static constexpr int BlurDuration = 200;
    static constexpr int NudgeDuration = 300;
    static constexpr int NudgeWidth = 5;
    static constexpr int LayoutDelay = 50;
    static constexpr int FirstMaskDelay = 500;
    static const QString TabImageFull;
    static const QString TabImageMini;
    static const QString TabImageHover;
    static const QString TrayIconPath;

    TNotificationPanel(TIpcManager& aIpcManager, QWidget* aParent = nullptr);
    ~TNotificationPanel() override;

    TNotificationPanelModel& model() { return fModel; }
    QSystemTrayIcon* trayIcon() const { return fTrayIcon; }
    QMenu* trayMenu() const { return fTrayMenu; }

    bool isMini() const;
    void minimizeToLabel();
    void restoreFromLabel();
    void updateVisibleRegion();

    // The text of the box that says why nothing happened when a host service runs but does not hear the panel.
    static QString noHostText();

signals:
    // The panel has closed because no host service is alive: nothing of remote access is left for the tray to
    // show, so the tray process ends.
    void closedWithoutHost();

public slots:
    void labelMouseClickHanler(TMyHoverLabel& aSender, QMouseEvent* aEvent);
    void labelMouseEnterHanler(TMyHoverLabel& aSender, QEvent* aEvent);
    void labelMouseLeaveHanler(TMyHoverLabel& aSender, QEvent* aEvent);

    void closeBtnPressedHandler();

    void on_sbCopyId_clicked();
    void on_sbCopyPwd_clicked();
    void on_sbNewPassword_clicked();
    void on_sbClose_clicked();
    void on_toolButton_clicked();
    void on_actConfig_triggered();
    void on_actAbout_triggered();
    void on_actQuit_triggered();

protected:
    bool eventFilter(QObject* aWatched, QEvent* aEvent) override;
    void mousePressEvent(QMouseEvent* aEvent) override;
    void mouseReleaseEvent(QMouseEvent* aEvent) override;
    void mouseMoveEvent(QMouseEvent* aEvent) override;
    void resizeEvent(QResizeEvent* aEvent) override;
    void closeEvent(QCloseEvent* aEvent) override;

private:
    void initTray();
    void updateTrayStatus();
    void showStatus();
    void updateStatusIcon();
    void syncList();
    void adjustSessionListUi();
    QToolButton* createSessionButton(QWidget* aParent, QSize aSize, const QString& aIconPath, const QString& aToolTip);
    void showNoHostBox();
    // Asks the host to quit over the tray link; without a link, finds out whether a host service is alive.
    void requestQuit();
    void hostServiceChecked(bool aAlive);
    void startSettingsProcess();
    void showAboutBox();
    // The window takes the size its layout asks for, after every pending layout change.
    void fitToContents();
    void relayoutLater();
    QAbstractAnimation* animateGeometry(QWidget* aTarget, const QRect& aTo, int aDuration, QEasingCurve::Type aCurve,
                                        const std::function<void()>& aDone);
    void animateTabBlur(const QString& aImageBetween);
    void finishMinimize();
    void finishRestore();

    // Window state of dragging and minimising.
    int fPressX = 0;
    int fPressY = 0;
    QPoint fSavedPos;
    bool fDragging = false;
    QPointer<QScreen> fLastScreen;
    bool fMultiScreen = false;
    // Where the tab goes when minimised (its left edge, and its top inside the full panel); fixed when
    // minimising starts.
    int fMiniX = 0;
    int fMiniTabY = 0;
    // No host service is alive: closing goes ahead without one.
    bool fNoHostLeft = false;
    // The panel's slide to or from the tab while it runs.
    QPointer<QAbstractAnimation> fSlide;

    TNotificationPanelModel fModel;
    QMenu* fTrayMenu = nullptr;
    QSystemTrayIcon* fTrayIcon = nullptr;
    QGraphicsBlurEffect* fBlur = nullptr;
    Ui_TNotificationPanel* fUi = nullptr;
};
