// TInternetIdModel: the Internet-ID window's view of the host and its requests over the settings link.
#include "fm_internet_id_model.h"

#include <QCoreApplication>

#include "common_utils.h"
#include "ipc_manager.h"
#include "my_message.h"
#include "settings_link_wire.h"

using TCode = SettingsLinkWire::TCode;

namespace {
QString trText(const char* aText)
{
    // Every text of the model is looked up in the window's translation context, so the window and
    // the model share one set of translations.
    return QCoreApplication::translate("TfmInternetId", aText);
}
} // namespace

TInternetIdModel::TInternetIdModel(QObject* aParent)
    : QObject(aParent)
{
    // Only status messages are handed from the link to this object, where applyMessage handles
    // them.
    fClient.handOverTo(this, {TCode::CodeStatus},
                       [this](int aCode, const QByteArray& aDocument) { applyMessage(aCode, aDocument); });
    fTimer.setInterval(PollInterval);
    connect(&fTimer, &QTimer::timeout, this, &TInternetIdModel::poll);
}

TInternetIdModel::~TInternetIdModel()
{
    // Nothing is handed over after this; the client's own end then awaits the link's thread.
    fClient.stopSignals();
    fTimer.stop();
}

void TInternetIdModel::start(const QString& aEndpoint)
{
    // The periodic timer fires first after PollInterval. The single shots open the link at 100 ms
    // and ask at 500 ms, so requests go out at about 500, 3000 and 6000 ms.
    fTimer.start();
    QTimer::singleShot(ConnectDelay, this, [this, aEndpoint] {
        // The endpoint is looked up when the timer fires, not when start is called, so a host that
        // appears within those 100 ms is still found.
        fClient.connectIpc(aEndpoint.isEmpty() ? TInternetIdSettingsClient::findHostIpc() : aEndpoint);
    });
    QTimer::singleShot(FirstPollDelay, this, &TInternetIdModel::poll);
}

bool TInternetIdModel::hasLink()
{
    // The link counts as up while any channel of the manager is active.
    return fClient.fIpcManager.getActiveChannelCount() > 0;
}

bool TInternetIdModel::hasInternetId() const
{
    // This is false before the first reply and also when the host reports an empty ID.
    return fHasStatus && !fHostStatus.internetIdOptions.internet_id.isEmpty();
}

QString TInternetIdModel::internetIdText() const
{
    return hasInternetId() ? TCommonUtils::decorateInternetId(fHostStatus.internetIdOptions.internet_id)
                           : QStringLiteral("-");
}

QString TInternetIdModel::serverText()
{
    if (!fHasStatus)
        return trText("Server:");
    THostOptInternetId& settings = fHostStatus.internetIdOptions;
    QString server = trText("Default");
    // An empty selection means the default server. A selected id that getCurrentServer cannot find
    // also shows as "Default".
    if (!settings.selected_server_id.isEmpty()) {
        if (THostOptInternetIdServerEntity* entry = settings.getCurrentServer())
            server = entry->host_address + QLatin1Char(':') + QString::number(entry->port);
    }
    return trText("Server: %1").arg(server);
}

QString TInternetIdModel::statusText()
{
    if (!fHasStatus)
        return trText("Status:");
    return trText("Status: %1").arg(fHostStatus.getStatusText());
}

void TInternetIdModel::poll()
{
    // This only sends the request. The answer comes back later through applyMessage.
    send(TCode::CodeStatus);
}

void TInternetIdModel::turnOn()
{
    send(TCode::CodeTurnOn);
}

void TInternetIdModel::turnOff()
{
    send(TCode::CodeTurnOff);
}

bool TInternetIdModel::getNewId()
{
    // Between a request and the next status reply, repeated calls send nothing. For example, two
    // quick clicks send one request.
    if (!fNewIdEnabled)
        return false;
    fNewIdEnabled = false;
    send(TCode::CodeNewInternetId);
    // The signal lets the window disable the button and the menu action at once instead of at the
    // next reply.
    emit stateChanged();
    return true;
}

bool TInternetIdModel::serverListClosed(int aModalResult, bool aModified, THostOptInternetId& aSettings)
{
    // 1 is taken as OK. Cancel, or OK without a change, sends nothing.
    if (aModalResult != 1 || !aModified)
        return false;
    QByteArray document;
    aSettings.serialize(document);
    send(TCode::CodeSetInternetId, document);
    return true;
}

void TInternetIdModel::applyMessage(int aCode, const QByteArray& aDocument)
{
    // The handover is already limited to status codes; this check keeps any other code from
    // changing the state.
    if (aCode != TCode::CodeStatus)
        return;
    TMyMessage reply;
    reply.unSerialize(aDocument);
    applyStatus(reply.data);
}

void TInternetIdModel::applyStatus(const QByteArray& aStatus)
{
    // The whole status is replaced. Any status reply enables a new-ID request again, whether or
    // not a new ID has arrived.
    fHostStatus.unSerialize(aStatus);
    fHasStatus = true;
    fNewIdEnabled = true;
    emit stateChanged();
}

void TInternetIdModel::send(int aCode, const QByteArray& aData)
{
    TMyMessage request;
    request.code = aCode;
    request.data = aData;
    // The message goes out through the client's manager. Nothing here waits for an answer.
    fClient.fIpcManager.sendMsg(&request);
}
