// TNotificationPanelModel: the status the panel shows and the requests its controls send; the panel's placement.
#include "notification_panel_model.h"

#include <QCoreApplication>

#include "app_instance_thread.h"
#include "common_utils.h"
#include "ipc_manager.h"
#include "my_message.h"
#include "settings_link_wire.h"
#include "tray_link_wire.h"

// Builds the panel's display state from status replies on the settings link, and sends the panel's
// requests over that link or the tray link. start() arms the poll timer and schedules both the
// link's connection and the first poll. Each status reply goes through applyMessage and then
// applyStatus, which skips a document equal to the last one and otherwise refills the texts, the
// icon and the rows before emitting statusChanged. checkHostService runs a THostServiceProbe on
// its own thread and brings the answer back to the model's thread with a queued call.
// TPanelPlacement holds the geometry for centring, dragging with snap, and placing the minimised
// tab.
const QString TNotificationPanelModel::NoValueText = QStringLiteral("-");
const QString TNotificationPanelModel::SessionIconPath = QStringLiteral(":/images/user.svg");
const QString TNotificationPanelModel::ModeIconPath = QStringLiteral(":/images/remote-desktop.svg");
const QString TNotificationPanelModel::TickConnectedPath = QStringLiteral(":/images/tick-green.svg");
const QString TNotificationPanelModel::TickConnectingPath = QStringLiteral(":/images/tick-yellow.svg");
const QString TNotificationPanelModel::TickIdlePath = QStringLiteral(":/images/tick-dark.svg");

THostServiceProbe::THostServiceProbe(const QStringList& aMarkerNames, std::function<void(bool)> aDone)
    : fMarkerNames(aMarkerNames)
    , fDone(std::move(aDone))
{}

THostServiceProbe::~THostServiceProbe()
{
    // Waits for the thread to end, so run() never outlives fMarkerNames and fDone.
    requestStop();
    wait();
}

void THostServiceProbe::run()
{
    bool alive = false;
    // Markers are tried in their given order and the loop stops at the first live one, so a dead
    // first marker leaves the answer to the next. A stop request breaks out after the current
    // probe.
    for (const QString& name : fMarkerNames) {
        alive = TAppInstanceThread::isMutexAlive(name, ProbeTimeout);
        if (alive || isStopRequested())
            break;
    }
    // Checked again after the loop because a stop can arrive during the last probe. In that case
    // alive may be false without meaning there is no host, so fDone is skipped.
    if (!isStopRequested())
        fDone(alive);
}

TNotificationPanelModel::TNotificationPanelModel(TIpcManager& aTrayLink, QObject* aParent)
    : QObject(aParent)
    , fTrayLink(aTrayLink)
    , fInternetIdText(NoValueText)
    , fPasswordText(NoValueText)
    , fStatusIconPath(TickIdlePath)
{
    // The link never waits for the GUI thread; a reply still queued when the model goes is dropped with it.
    fSettingsClient.handOverTo(this, {SettingsLinkWire::CodeStatus, SettingsLinkWire::CodeNotificationPanel},
                               [this](int aMsgCode, const QByteArray& aDocument) { applyMessage(aMsgCode, aDocument); });
    // The timer is only set up here; it runs once start() has been called.
    fPollTimer.setInterval(PollInterval);
    connect(&fPollTimer, &QTimer::timeout, this, &TNotificationPanelModel::poll);
}

TNotificationPanelModel::~TNotificationPanelModel()
{
    // Nothing is handed over after this; the client's own end then awaits the link's thread.
    fSettingsClient.stopSignals();
}

void TNotificationPanelModel::start(const QString& aEndpoint)
{
    fPollTimer.start();
    // The timer's first tick comes only after PollInterval, so the single shot at FirstPollDelay
    // gives an early first status. The link is opened at ConnectDelay, which is shorter.
    QTimer::singleShot(ConnectDelay, this, [this, aEndpoint] { connectSettingsLink(aEndpoint); });
    QTimer::singleShot(FirstPollDelay, this, &TNotificationPanelModel::poll);
}

void TNotificationPanelModel::connectSettingsLink(const QString& aEndpoint)
{
    // An empty endpoint is looked up at connection time, ConnectDelay ms after start(), not when
    // start() is called.
    fSettingsClient.connectIpc(aEndpoint.isEmpty() ? TInternetIdSettingsClient::findHostIpc() : aEndpoint);
}

bool TNotificationPanelModel::hasTrayLink()
{
    return fTrayLink.getActiveChannelCount() > 0;
}

bool TNotificationPanelModel::hasSettingsLink()
{
    return fSettingsClient.fIpcManager.getActiveChannelCount() > 0;
}

void TNotificationPanelModel::poll()
{
    TMyMessage request;
    request.code = SettingsLinkWire::CodeStatus;
    // Sent without checking hasSettingsLink; any reply comes back through applyMessage.
    fSettingsClient.fIpcManager.sendMsg(&request);
}

void TNotificationPanelModel::requestNewPassword()
{
    // Only applyStatus turns this back on, and only for a document that differs from the last one,
    // so an unchanged reply leaves the control grey.
    fNewPasswordEnabled = false;
    TMyMessage request;
    request.code = SettingsLinkWire::CodeNewPassword;
    fSettingsClient.fIpcManager.sendMsg(&request);
}

bool TNotificationPanelModel::sendOnTrayLink(int aCode, const QString& aParam)
{
    if (!hasTrayLink())
        return false;
    TMyMessage request;
    request.code = aCode;
    request.string_param = aParam;
    fTrayLink.sendMsg(&request);
    return true;
}

void TNotificationPanelModel::markClosePressed(TRowKind aKind, const QString& aId)
{
    // Marks every row whose kind and id both match; an unknown id marks nothing. The marks last
    // until rebuildRows clears fRows.
    for (TRow& row : fRows) {
        if (row.kind == aKind && row.id == aId)
            row.closePressed = true;
    }
}

bool TNotificationPanelModel::endSession(const QString& aSessionId)
{
    // The row is marked even when the tray link is down and nothing is sent.
    markClosePressed(RowSession, aSessionId);
    return sendOnTrayLink(TrayLinkWire::CodeEndSession, aSessionId);
}

bool TNotificationPanelModel::closeMode(const QString& aModeId)
{
    markClosePressed(RowMode, aModeId);
    return sendOnTrayLink(TrayLinkWire::CodeCloseMode, aModeId);
}

bool TNotificationPanelModel::requestQuit()
{
    return sendOnTrayLink(TrayLinkWire::CodeQuit, QString());
}

QStringList TNotificationPanelModel::hostServiceMarkers()
{
    // This order is the probe order: this user's marker first, then the machine-wide one.
    return {TAppInstanceThread::userMarkerName(TAppInstanceThread::Mutex_QOV_User_Agent),
            TAppInstanceThread::correctMutexName(TAppInstanceThread::Mutex_QOV_Global_Host_Agent)};
}

void TNotificationPanelModel::checkHostService()
{
    // While a probe runs this does nothing, so only that probe's single answer is emitted.
    if (fHostProbe)
        return;
    // The answer comes back as a call queued to the model, which is dropped if the model goes first.
    fHostProbe = std::make_unique<THostServiceProbe>(hostServiceMarkers(), [this](bool aAlive) {
        // fDone runs on the probe's thread, so it only posts. Because the model is the functor's
        // context object, Qt drops the queued call if the model is destroyed first.
        QMetaObject::invokeMethod(
            this, [this, aAlive] { finishHostCheck(aAlive); }, Qt::QueuedConnection);
    });
    fHostProbe->start();
}

void TNotificationPanelModel::finishHostCheck(bool aAlive)
{
    // The probe has handed its answer over and only ends now.
    fHostProbe.reset();
    // The probe is released before the signal, so a handler that calls checkHostService again
    // starts a new probe instead of being ignored.
    emit hostServiceChecked(aAlive);
}

void TNotificationPanelModel::applyMessage(int aCode, const QByteArray& aDocument)
{
    // The client also hands over notification-panel messages; only status replies are used.
    if (aCode != SettingsLinkWire::CodeStatus)
        return;
    TMyMessage reply;
    reply.unSerialize(aDocument);
    applyStatus(reply.data);
}

bool TNotificationPanelModel::applyStatus(const QByteArray& aStatus)
{
    // An identical document returns early, so rows keep their closePressed marks and no
    // statusChanged is emitted.
    if (aStatus == fLastStatus)
        return false;
    fLastStatus = aStatus;
    fHostState.unSerialize(aStatus);
    fInternetIdText = TCommonUtils::decorateInternetId(fHostState.internetIdOptions.internet_id);
    fStatusText = fHostState.getStatusText();
    fPasswordText = fHostState.agent_pwd;
    fNewPasswordEnabled = true;
    fStatusIconPath = statusIconFor(fHostState.connected, fHostState.connecting);
    rebuildRows();
    emit statusChanged();
    return true;
}

void TNotificationPanelModel::rebuildRows()
{
    fRows.clear();
    // The host sends live sessions only; the panel shows what it gets.
    for (THostSession* session : qAsConst(fHostState.sessions)) {
        fRows.append({RowSession, session->id, sessionText(*session), SessionIconPath, false});
        for (THostSessionMode* mode : qAsConst(session->modes)) {
            // Rows come out depth-first, each session followed by its shown modes. Modes that
            // getModeInfoForUi rejects are dropped, so rowCount can be smaller than sessions plus
            // modes.
            TRow row{RowMode, mode->id, QString(), QString(), false};
            if (getModeInfoForUi(*mode, row.text, row.iconPath))
                fRows.append(row);
        }
    }
}

bool TNotificationPanelModel::getModeInfoForUi(const THostSessionMode& aMode, QString& aText, QString& aIconPath)
{
    // Only the remote-desktop kind yields a row; for any other kind the out-parameters are left
    // untouched.
    if (aMode.mode != THostSessionMode::ModeRemoteDesktop)
        return false;
    aText = QCoreApplication::translate("TNotificationPanel", "Remote desktop");
    aIconPath = ModeIconPath;
    return true;
}

QString TNotificationPanelModel::statusIconFor(bool aConnected, bool aConnecting)
{
    // Connected wins over connecting, so (true, true) gives the green tick.
    if (aConnected)
        return TickConnectedPath;
    return aConnecting ? TickConnectingPath : TickIdlePath;
}

QString TNotificationPanelModel::sessionText(const THostSession& aSession)
{
    // A direct session shows its address, so device name PC with ip x gives "PC (x)"; any other
    // session gets " (Internet-ID)".
    const QString origin = aSession.is_direct_connection ? QStringLiteral(" (") + aSession.ip + QStringLiteral(")")
                                                         : QStringLiteral(" (Internet-ID)");
    return aSession.peerVersion.device_name + origin;
}

namespace TPanelPlacement {

QPoint centred(const QRect& aAvailable, const QSize& aSize)
{
    const QRect own(QPoint(0, 0), aSize);
    // Right and bottom edges are inclusive and halves are integer. For area (0,0)-(1919,1079) and
    // size 400x300, the area centre is (959,539) and the own centre (199,149), giving (760,390).
    const QPoint areaCentre((aAvailable.left() + aAvailable.right()) / 2, (aAvailable.top() + aAvailable.bottom()) / 2);
    const QPoint ownCentre((own.left() + own.right()) / 2, (own.top() + own.bottom()) / 2);
    return areaCentre - ownCentre;
}

QPoint dragged(const QRect& aAvailable, const QRect& aFrame, const QPoint& aPos, const QPoint& aDelta)
{
    QPoint next = aPos + aDelta;
    // Snap is judged on the frame as it would be after the delta. Bottom snap is only tried once
    // the right edge has snapped. With area right 1919, frame right 1900, width 400 and delta x
    // +10, the gap is 9, within 14, so x becomes 1519.
    if (qAbs(aAvailable.right() - (aFrame.right() + aDelta.x())) <= SnapDistance) {
        next.setX(aAvailable.right() - aFrame.width());
        if (qAbs(aAvailable.bottom() - (aFrame.bottom() + aDelta.y())) <= SnapDistance)
            next.setY(aAvailable.bottom() - aFrame.height());
    }
    return next;
}

int tabLeft(const QRect& aAvailable, int aTabWidth, bool aMultiScreen)
{
    // With right 1919 and tab width 20, this gives 1900 on one screen and 1899 with several.
    return aMultiScreen ? aAvailable.right() - aTabWidth : aAvailable.right() - aTabWidth + 1;
}

} // namespace TPanelPlacement
