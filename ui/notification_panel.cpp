// TNotificationPanel: the widgets that show the panel's model, the tray icon, dragging and the mini tab.
#include "notification_panel.h"

#include "about_form.h"

#include "ui_notification_panel.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDebug>
#include <QGraphicsBlurEffect>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProcess>
#include <QPropertyAnimation>
#include <QScreen>
#include <QSequentialAnimationGroup>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "global_const.h"
#include "global_host.h"

namespace {

// Item data roles in column 0 of the session list: a session row keeps its id under SessionIdRole,
// a mode row under ModeIdRole.
constexpr int SessionIdRole = Qt::UserRole + 10;
constexpr int ModeIdRole = Qt::UserRole + 20;
constexpr int TextAlignment = Qt::AlignLeft | Qt::AlignVCenter;
constexpr int ButtonAlignment = Qt::AlignRight | Qt::AlignVCenter;
const QSize CloseButtonSize(32, 18);
const QString CloseIconPath = QStringLiteral(":/images/close.svg");
// Dynamic properties on each close button; a button carries exactly one of them, and
// closeBtnPressedHandler uses it to choose between ending a session and closing a mode.
const char* const SessionProperty = "session";
const char* const ModeProperty = "session_mode";
// The radius the mini tab's blur reaches at its peak, halfway through animateTabBlur.
constexpr qreal BlurRadius = 4;
const QString SiteLinkStyle = QStringLiteral("text-decoration: none; color: #000000;");

// A disabled button shows the grey variant of its image, so that a control already used does not look usable.
const QString ButtonSheet =
    QStringLiteral("QToolButton:hover {\n\tbackground: none;\n\tborder: none;\n\tpadding: 0;\n}\n"
                   "QToolButton {\n\timage: url('%1');\n\tbackground-color: transparent;\n"
                   "\tborder: none;\n\tpadding: 2px;\n}\n"
                   "QToolButton:disabled {\n\timage: url('%2');\n}");

// The grey variant of an image: "x.svg" has it in "x-disabled.svg".
QString disabledImage(const QString& aPath)
{
    // The last dot is the one taken, so "a.b.svg" gives "a.b-disabled.svg"; a path with no dot
    // just gets "-disabled" appended.
    const int dot = aPath.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? aPath + QStringLiteral("-disabled")
                   : aPath.left(dot) + QStringLiteral("-disabled") + aPath.mid(dot);
}

QString imageSheet(const QString& aPath)
{
    return QStringLiteral("image: url('%1')").arg(aPath);
}

} // namespace

// The tab's image in each state: TabImageFull while the panel is open, TabImageMini when
// minimised, TabImageHover while the pointer is over the mini tab.
const QString TNotificationPanel::TabImageFull = imageSheet(QStringLiteral(":/images/double-right.svg"));
const QString TNotificationPanel::TabImageMini = imageSheet(QStringLiteral(":/images/black-sqr-logo.svg"));
const QString TNotificationPanel::TabImageHover = imageSheet(QStringLiteral(":/images/double-left.svg"));
const QString TNotificationPanel::TrayIconPath = QStringLiteral(":/images/blue-32.svg");

TNotificationPanel::TNotificationPanel(TIpcManager& aIpcManager, QWidget* aParent)
    : QWidget(aParent, Qt::FramelessWindowHint)
    , fModel(aIpcManager)
    , fUi(new Ui_TNotificationPanel)
{
    fUi->setupUi(this);
    // Closing deletes the panel, so the owner's QPointer to it turns null and any later access
    // must check it.
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_TranslucentBackground);
    fUi->lbTitleText->installEventFilter(this);
    fUi->pnHeader->installEventFilter(this);
    // Counted once here; minimizeToLabel passes it to TPanelPlacement::tabLeft when placing the
    // tab.
    fMultiScreen = QGuiApplication::screens().size() > 1;

    // The blur starts at radius 0, so the tab stays sharp until a hover animates it.
    fBlur = new QGraphicsBlurEffect(this);
    fBlur->setBlurRadius(0);
    fBlur->setBlurHints(QGraphicsBlurEffect::QualityHint);
    fUi->lbMinimizeLabel->setGraphicsEffect(fBlur);

    // The ID, the password and the status come from outside: never read as markup.
    for (QLabel* label : {fUi->lbInternetId, fUi->lbPassword, fUi->lbStatusText})
        label->setTextFormat(Qt::PlainText);
    // NoValueText stays shown until the model's first status reaches showStatus.
    fUi->lbInternetId->setText(TNotificationPanelModel::NoValueText);
    fUi->lbStatusText->clear();
    fUi->lbPassword->setText(TNotificationPanelModel::NoValueText);
    fUi->lbSite->setText(TAboutTexts::siteLink(SiteLinkStyle));

    connect(fUi->lbMinimizeLabel, &TMyHoverLabel::mouseEnterEvent, this, &TNotificationPanel::labelMouseEnterHanler);
    connect(fUi->lbMinimizeLabel, &TMyHoverLabel::mouseLeaveEvent, this, &TNotificationPanel::labelMouseLeaveHanler);
    connect(fUi->lbMinimizeLabel, &TMyHoverLabel::mouseClickEvent, this, &TNotificationPanel::labelMouseClickHanler);
    // The first mask waits FirstMaskDelay ms, because updateVisibleRegion maps child geometries
    // that the layout has not yet set at this point.
    QTimer::singleShot(FirstMaskDelay, this, &TNotificationPanel::updateVisibleRegion);
    // Hidden until syncList finds at least one row.
    fUi->twSessions->hide();

    // Connected before start(), so that a status or check that start() may report is not lost.
    connect(&fModel, &TNotificationPanelModel::statusChanged, this, &TNotificationPanel::showStatus);
    connect(&fModel, &TNotificationPanelModel::hostServiceChecked, this, &TNotificationPanel::hostServiceChecked);
    fModel.start();

    // updateTrayStatus dereferences fTrayIcon, so it may only run after initTray; the process with
    // TGlobalHost::fIsConfig set gets no tray icon at all.
    if (!TGlobalHost::fIsConfig) {
        initTray();
        updateTrayStatus();
    }
    move(TPanelPlacement::centred(screen()->availableGeometry(), size()));
}

TNotificationPanel::~TNotificationPanel()
{
    // While minimised the grid does not hold its two spacers; nobody else frees them.
    for (QSpacerItem* spacer : {fUi->spacerColumn1, fUi->spacerColumn2}) {
        // A negative index means finishMinimize took the spacer out of the grid; a spacer still in
        // the grid is freed by the layout itself.
        if (fUi->gridLayout->indexOf(spacer) < 0)
            delete spacer;
    }
    delete fUi;
}

QString TNotificationPanel::noHostText()
{
    return tr("The host service does not answer: nothing was changed, and remote access stays on. "
              "Please try again in a moment.");
}

// --- status and sessions ---

void TNotificationPanel::showStatus()
{
    // Each label is refreshed from the model, and the new-password button is re-enabled only when
    // the model allows it, which undoes the disabling done in on_sbNewPassword_clicked.
    fUi->lbInternetId->setText(fModel.internetIdText());
    fUi->lbStatusText->setText(fModel.statusText());
    fUi->lbPassword->setText(fModel.passwordText());
    fUi->sbNewPassword->setEnabled(fModel.newPasswordEnabled());
    updateStatusIcon();
    // The list and the layout follow a little later, outside the reply's hand-over.
    QTimer::singleShot(LayoutDelay, this, [this] {
        syncList();
        updateVisibleRegion();
        update();
        QTimer::singleShot(LayoutDelay, this, [this] { fitToContents(); });
    });
}

void TNotificationPanel::updateStatusIcon()
{
    fUi->lbStatuIcon->setStyleSheet(QStringLiteral("image: url('%1');").arg(fModel.statusIconPath()));
}

QToolButton* TNotificationPanel::createSessionButton(QWidget* aParent, QSize aSize, const QString& aIconPath,
                                                      const QString& aToolTip)
{
    // The size is fixed in both directions, and the sheet pairs the image with its grey variant so
    // the disabled state shows.
    auto* button = new QToolButton(aParent);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    button->setFixedWidth(aSize.width());
    button->setFixedHeight(aSize.height());
    button->setToolTip(aToolTip);
    button->setStyleSheet(ButtonSheet.arg(aIconPath, disabledImage(aIconPath)));
    return button;
}

void TNotificationPanel::syncList()
{
    TNotificationTreeWidget* list = fUi->twSessions;
    // The list is rebuilt from scratch on every status, so a button's disabled state must come
    // from the model's row.closePressed, not from the old button.
    list->clear();
    list->setPreferredSize(-1, -1);
    if (fModel.rows().isEmpty()) {
        list->hide();
        adjustSessionListUi();
        return;
    }
    QTreeWidgetItem* sessionItem = nullptr;
    for (const TNotificationPanelModel::TRow& row : fModel.rows()) {
        const bool isSession = row.kind == TNotificationPanelModel::RowSession;
        // A mode row hangs under the closest session row before it. For example, rows [mode A,
        // session S, mode B, mode C, session T] give S with children B and C, then T; A has no
        // parent and is skipped.
        if (!isSession && !sessionItem)
            continue;
        auto* item = new QTreeWidgetItem(row.kind);
        item->setTextAlignment(0, TextAlignment);
        item->setTextAlignment(1, ButtonAlignment);
        item->setIcon(0, QIcon(row.iconPath));
        item->setText(0, row.text);
        // The role follows the kind, so a later reader can tell a session id from a mode id.
        item->setData(0, isSession ? SessionIdRole : ModeIdRole, row.id);
        QToolButton* button = createSessionButton(list, CloseButtonSize, CloseIconPath, tr("Close"));
        button->setProperty(isSession ? SessionProperty : ModeProperty, row.id);
        button->setEnabled(!row.closePressed);
        connect(button, &QToolButton::pressed, this, &TNotificationPanel::closeBtnPressedHandler);
        if (isSession) {
            list->addTopLevelItem(item);
            sessionItem = item;
            // A session's button sits in a holder widget that centres it in column 1; a mode row's
            // button is set directly as the item widget.
            auto* holder = new QWidget;
            holder->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
            auto* layout = new QVBoxLayout(holder);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(0);
            layout->addWidget(button, 0, Qt::AlignCenter);
            list->setItemWidget(item, 1, holder);
        } else {
            sessionItem->addChild(item);
            list->setItemWidget(item, 1, button);
        }
        button->show();
    }
    list->show();
    adjustSessionListUi();
}

void TNotificationPanel::adjustSessionListUi()
{
    TNotificationTreeWidget* list = fUi->twSessions;
    // With no items the list was already hidden by syncList, so there is nothing to measure.
    if (list->topLevelItemCount() == 0)
        return;
    const int count = list->totalItemCount();
    // The list is expanded before measuring, so that every child counted by totalItemCount is a
    // visible row.
    list->expandAll();
    const QRect first = list->visualItemRect(list->topLevelItem(0));
    // QRect's bottom is inclusive, hence +1; a row not laid out yet gives no height, and
    // sizeHintForRow stands in. With 3 rows of 20 px the height is 20*3+2 = 62.
    int rowHeight = first.bottom() - first.top() + 1;
    if (rowHeight <= 0)
        rowHeight = list->sizeHintForRow(0);
    const int height = rowHeight * count + 2;
    list->setPreferredSize(-1, height);
    list->resizeColumnToContents(0);
    list->resizeColumnToContents(1);
    // The height is fixed now; the width is taken a LayoutDelay later from the resized columns,
    // and then the panel is refitted around the list.
    QTimer::singleShot(LayoutDelay, this, [this, height] {
        TNotificationTreeWidget* list = fUi->twSessions;
        list->setPreferredSize(list->columnWidth(0) + list->columnWidth(1), height);
        list->setFixedHeight(height);
        list->adjustSize();
        fitToContents();
    });
}

void TNotificationPanel::closeBtnPressedHandler()
{
    // sender() is the pressed button only when this runs from its signal; a direct call finds none
    // and does nothing.
    auto* button = qobject_cast<QToolButton*>(sender());
    if (!button)
        return;
    // Disabled at once, so that a second press cannot send the request again.
    button->setEnabled(false);
    bool sent = true;
    const QVariant session = button->property(SessionProperty);
    const QVariant mode = button->property(ModeProperty);
    if (session.isValid())
        sent = fModel.endSession(session.toString());
    else if (mode.isValid())
        sent = fModel.closeMode(mode.toString());
    if (!sent) {
        // Nobody heard it: the control stays usable, and the user learns why nothing happened.
        button->setEnabled(true);
        // Queued, so the modal box opens after the button's press handling has returned rather
        // than inside it.
        QTimer::singleShot(0, this, &TNotificationPanel::showNoHostBox);
    }
}

void TNotificationPanel::on_sbCopyId_clicked()
{
    // This copies whatever the label shows, which is NoValueText before the first status.
    QGuiApplication::clipboard()->setText(fUi->lbInternetId->text());
}

void TNotificationPanel::on_sbCopyPwd_clicked()
{
    QGuiApplication::clipboard()->setText(fUi->lbPassword->text());
}

void TNotificationPanel::on_sbNewPassword_clicked()
{
    fUi->sbNewPassword->setEnabled(false);
    fModel.requestNewPassword();
}

void TNotificationPanel::on_sbClose_clicked()
{
    close();
}

void TNotificationPanel::on_toolButton_clicked()
{
    // The tool button and the tray menu share one path through actConfig.
    fUi->actConfig->trigger();
}

void TNotificationPanel::on_actConfig_triggered()
{
    startSettingsProcess();
}

void TNotificationPanel::on_actAbout_triggered()
{
    showAboutBox();
}

void TNotificationPanel::on_actQuit_triggered()
{
    // With a tray link the process ends when the host's quit comes back over it.
    requestQuit();
}

void TNotificationPanel::closeEvent(QCloseEvent* aEvent)
{
    // Only hostServiceChecked(false) sets fNoHostLeft; the owner turns closedWithoutHost into a
    // queued quit.
    if (fNoHostLeft) {
        aEvent->accept();
        emit closedWithoutHost();
        return;
    }
    // true when the model's request went out; the panel then closes and is deleted.
    if (fModel.requestQuit()) {
        aEvent->accept();
        return;
    }
    // Whether the panel may go depends on whether a host service runs without hearing it.
    aEvent->ignore();
    // The answer comes later through hostServiceChecked, which either warns or closes again.
    fModel.checkHostService();
}

void TNotificationPanel::requestQuit()
{
    // The same path as closeEvent, but taken from the menu while the panel stays open.
    if (!fModel.requestQuit())
        fModel.checkHostService();
}

void TNotificationPanel::hostServiceChecked(bool aAlive)
{
    // A host that runs without hearing the panel keeps remote access on, and closing would hide the only sign
    // of it.
    if (aAlive) {
        showNoHostBox();
        return;
    }
    // Set before close(), so the closeEvent that follows takes its first branch instead of asking
    // the host again.
    fNoHostLeft = true;
    close();
}

void TNotificationPanel::showNoHostBox()
{
    QMessageBox::warning(this, GlobalConst::AppNameHost, noHostText());
}

void TNotificationPanel::startSettingsProcess()
{
    // The settings process runs on its own with -config; nothing waits for it or checks whether it
    // started.
    QProcess::startDetached(QCoreApplication::applicationFilePath(), {QStringLiteral("-config")});
}

void TNotificationPanel::showAboutBox()
{
    TAboutForm about(this);
    about.exec();
}

void TNotificationPanel::initTray()
{
    // The icon and the menu are parented to the panel and are deleted with it.
    fTrayIcon = new QSystemTrayIcon(this);
    fTrayIcon->setToolTip(GlobalConst::AppNameHost);
    fUi->actAbout->setText(tr("About") + QLatin1Char(' ') + GlobalConst::AppNameHost + QStringLiteral("..."));
    fTrayMenu = new QMenu(this);
    fTrayMenu->addAction(fUi->actConfig);
    fTrayMenu->addAction(fUi->actAbout);
    fTrayMenu->addAction(fUi->actQuit);
    fTrayIcon->setContextMenu(fTrayMenu);
    // An icon shown without an image is refused by the framework, so the image comes first.
    fTrayIcon->setIcon(QIcon(TrayIconPath));
    fTrayIcon->show();
}

void TNotificationPanel::updateTrayStatus()
{
    // The same image as initTray sets; the window icon is updated alongside it.
    fTrayIcon->setIcon(QIcon(TrayIconPath));
    setWindowIcon(QIcon(TGlobalHost::Main_Icon_Path));
}

// --- window behaviour ---

bool TNotificationPanel::isMini() const
{
    // No separate flag is kept: the hidden content panel is itself the minimised state.
    return fUi->pnContent->isHidden();
}

QAbstractAnimation* TNotificationPanel::animateGeometry(QWidget* aTarget, const QRect& aTo, int aDuration,
                                                       QEasingCurve::Type aCurve, const std::function<void()>& aDone)
{
    // Parented to the panel and deleted once it stops; the finished callback uses the panel as its
    // context, so it does not run after the panel is gone.
    auto* animation = new QPropertyAnimation(aTarget, "geometry", this);
    animation->setDuration(aDuration);
    animation->setEasingCurve(aCurve);
    animation->setStartValue(aTarget->geometry());
    animation->setEndValue(aTo);
    if (aDone)
        connect(animation, &QAbstractAnimation::finished, this, aDone);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    return animation;
}

void TNotificationPanel::minimizeToLabel()
{
    if (isMini())
        return;
    // The position and the tab's offset inside the window are saved before shrinking. For example,
    // a panel at y=300 with the tab at y=40 gives a mini window at y=340.
    fSavedPos = pos();
    fMiniTabY = fUi->pnMinimizeLabel->y();
    fMiniX = TPanelPlacement::tabLeft(screen()->availableGeometry(), fUi->pnMinimizeLabel->width(), fMultiScreen);
    QRect target = geometry();
    target.moveLeft(fMiniX);
    // fSlide holds the running slide; labelMouseClickHanler ignores presses while it is set.
    fSlide = animateGeometry(this, target, SlideDuration, QEasingCurve::InBack, [this] { finishMinimize(); });
}

void TNotificationPanel::finishMinimize()
{
    fUi->pnContent->hide();
    const QSize tab = fUi->pnMinimizeLabel->size();
    resize(tab);
    setFixedSize(tab);
    // Out of the grid, the spacers are no longer freed by the layout; the destructor covers the
    // case where the panel dies while minimised.
    fUi->gridLayout->removeItem(fUi->spacerColumn1);
    fUi->gridLayout->removeItem(fUi->spacerColumn2);
    // The tab takes its place in the smaller grid now, so the mask below is cut around it.
    fUi->gridLayout->activate();
    move(fMiniX, fSavedPos.y() + fMiniTabY);
    updateVisibleRegion();
    fUi->lbMinimizeLabel->setStyleSheet(TabImageMini);
    // Changing the window's hints hides it.
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    show();
}

void TNotificationPanel::restoreFromLabel()
{
    if (!isMini())
        return;
    // Clearing the hint hides the window as well, hence show().
    setWindowFlags(windowFlags() & ~Qt::WindowStaysOnTopHint);
    show();
    fUi->pnContent->show();
    // Lifts the fixed size that finishMinimize set, so adjustSize can grow the window back.
    setFixedSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    fUi->gridLayout->addItem(fUi->spacerColumn1, 0, 1, 3, 1);
    fUi->gridLayout->addItem(fUi->spacerColumn2, 0, 2);
    adjustSize();
    fUi->gridLayout->activate();
    updateVisibleRegion();
    // The slide starts with the tab where the mini window showed it. For example, with the tab at
    // x=400 inside the full panel and the mini window at x=1800, the start is x=1400 at the saved
    // y.
    const QRect target(fSavedPos, size());
    move(x() - fUi->pnMinimizeLabel->x(), fSavedPos.y());
    fSlide = animateGeometry(this, target, SlideDuration, QEasingCurve::OutBack, [this] { finishRestore(); });
}

void TNotificationPanel::finishRestore()
{
    fUi->lbMinimizeLabel->setStyleSheet(TabImageFull);
}

void TNotificationPanel::labelMouseClickHanler(TMyHoverLabel&, QMouseEvent*)
{
    // A second press while the panel slides (a double click, say) would take the moving panel's place as the
    // one to come back to.
    if (fSlide)
        return;
    if (isMini())
        restoreFromLabel();
    else
        minimizeToLabel();
}

void TNotificationPanel::animateTabBlur(const QString& aImageBetween)
{
    // The blur rises from 0 to BlurRadius, the image is swapped at its peak, and a second
    // animation sharpens it back to 0, so the change of image is hidden under the blur.
    auto* blur = new QPropertyAnimation(fBlur, "blurRadius", this);
    blur->setDuration(BlurDuration);
    blur->setEasingCurve(QEasingCurve::InSine);
    blur->setStartValue(qreal(0));
    blur->setEndValue(BlurRadius);
    connect(blur, &QAbstractAnimation::finished, this, [this, aImageBetween] {
        // If the panel was restored meanwhile, the image is left alone; finishRestore has already
        // set the full one.
        if (isMini())
            fUi->lbMinimizeLabel->setStyleSheet(aImageBetween);
        auto* sharpen = new QPropertyAnimation(fBlur, "blurRadius", this);
        sharpen->setDuration(BlurDuration);
        sharpen->setEasingCurve(QEasingCurve::OutSine);
        sharpen->setStartValue(BlurRadius);
        sharpen->setEndValue(qreal(0));
        sharpen->start(QAbstractAnimation::DeleteWhenStopped);
    });
    blur->start(QAbstractAnimation::DeleteWhenStopped);
}

void TNotificationPanel::labelMouseEnterHanler(TMyHoverLabel&, QEvent*)
{
    if (isMini()) {
        // While minimised, entering blurs into the hover image and leaving blurs back to the mini
        // image.
        animateTabBlur(TabImageHover);
        return;
    }
    QWidget* label = fUi->lbMinimizeLabel;
    const QRect start = label->geometry();
    auto* nudge = new QSequentialAnimationGroup(this);
    // While the panel is open, the label's left edge moves right by NudgeWidth and then back;
    // neither step has a start value, so each starts from the current geometry.
    for (const auto& [to, curve] : {std::make_pair(start.adjusted(NudgeWidth, 0, 0, 0), QEasingCurve::InBack),
                                    std::make_pair(start, QEasingCurve::OutBack)}) {
        auto* step = new QPropertyAnimation(label, "geometry", nudge);
        step->setDuration(NudgeDuration);
        step->setEasingCurve(curve);
        step->setEndValue(to);
        nudge->addAnimation(step);
    }
    nudge->start(QAbstractAnimation::DeleteWhenStopped);
}

void TNotificationPanel::labelMouseLeaveHanler(TMyHoverLabel&, QEvent*)
{
    if (isMini())
        animateTabBlur(TabImageMini);
}

void TNotificationPanel::updateVisibleRegion()
{
    // A child's rectangle in the panel's own coordinates, the frame the mask uses.
    const auto area = [this](QWidget* aWidget) { return QRect(aWidget->mapTo(this, QPoint(0, 0)), aWidget->size()); };
    // Outside the mask the window is neither drawn nor given mouse events, so when minimised only
    // the tab remains on screen.
    QRegion region(area(fUi->pnMinimizeLabel));
    if (!isMini())
        region += area(fUi->pnContent);
    setMask(region);
    repaint();
}

void TNotificationPanel::fitToContents()
{
    // The size follows the layout only once the layout has taken in the latest changes (the list's new height,
    // say); those wait as posted requests, and a size taken before them would depend on which timer came first.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    adjustSize();
}

void TNotificationPanel::relayoutLater()
{
    QTimer::singleShot(LayoutDelay, this, [this] {
        fitToContents();
        updateVisibleRegion();
    });
}

void TNotificationPanel::mousePressEvent(QMouseEvent* aEvent)
{
    // A drag arms only for a left press inside the header at a point that lies on some screen; any
    // press in the header skips the base handling.
    fDragging = false;
    const QRect header(fUi->pnHeader->mapToGlobal(QPoint(0, 0)), fUi->pnHeader->size());
    const QPoint global = aEvent->screenPos().toPoint();
    if (QGuiApplication::screenAt(global)) {
        qDebug() << "Click event->pos(): " << aEvent->pos();
        if (header.contains(global)) {
            if (aEvent->button() == Qt::LeftButton) {
                fDragging = true;
                fLastScreen = screen();
                // Window coordinates are kept, because eventFilter measures the pointer against
                // the same frame.
                const QPoint press = aEvent->windowPos().toPoint();
                fPressX = press.x();
                fPressY = press.y();
                aEvent->accept();
            }
            return;
        }
    }
    QWidget::mousePressEvent(aEvent);
}

void TNotificationPanel::mouseReleaseEvent(QMouseEvent*)
{
    // -1 makes eventFilter's fPressX >= 0 test fail, so no moves follow the release.
    fDragging = false;
    fPressX = -1;
    fPressY = -1;
}

void TNotificationPanel::mouseMoveEvent(QMouseEvent* aEvent)
{
    // Drag moves are handled in eventFilter, on the header and the title label, not here.
    QWidget::mouseMoveEvent(aEvent);
}

bool TNotificationPanel::eventFilter(QObject* aWatched, QEvent* aEvent)
{
    const bool fromHeader = aWatched == fUi->pnHeader || aWatched == fUi->lbTitleText;
    if (fromHeader && aEvent->type() == QEvent::MouseMove) {
        auto* move = static_cast<QMouseEvent*>(aEvent);
        if ((move->buttons() & Qt::LeftButton) && fDragging && fPressX >= 0) {
            // The pointer's offset from the press point, both in window coordinates. For example,
            // a press at (50,10) with the pointer now at (62,7) gives (12,-3);
            // TPanelPlacement::dragged turns this into the new position.
            const QPoint delta = move->windowPos().toPoint() - QPoint(fPressX, fPressY);
            this->move(TPanelPlacement::dragged(screen()->availableGeometry(), frameGeometry(), pos(), delta));
            // After crossing onto another screen the panel is refitted and re-masked.
            if (screen() != fLastScreen) {
                fLastScreen = screen();
                relayoutLater();
            }
            move->accept();
        }
    }
    // Every event goes on to the watched widget.
    return QWidget::eventFilter(aWatched, aEvent);
}

void TNotificationPanel::resizeEvent(QResizeEvent* aEvent)
{
    QWidget::resizeEvent(aEvent);
    // Every resize schedules a refit and a new mask LayoutDelay later.
    relayoutLater();
}
