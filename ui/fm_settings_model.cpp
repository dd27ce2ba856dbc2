// TSettingsModel: the settings dialog's edits, its dashboard texts, and what OK writes into the options file.
#include "fm_settings_model.h"

#include <QCoreApplication>
#include <QDomDocument>
#include <QMutexLocker>

#include "common_utils.h"
#include "global_host.h"
#include "internet_id_manager.h"
#include "internet_id_settings_server.h"
#include "ipc_manager.h"
#include "my_message.h"
#include "settings_link_wire.h"

using TCode = SettingsLinkWire::TCode;

namespace {

QString trText(const char* aText)
{
    return QCoreApplication::translate("TfmSettings", aText);
}

// Compares the seven fields one by one; two entries that differ only in a field not listed here
// count as the same.
bool sameServer(THostOptInternetIdServerEntity& aLeft, THostOptInternetIdServerEntity& aRight)
{
    return aLeft.id == aRight.id && aLeft.host_name == aRight.host_name && aLeft.host_address == aRight.host_address
        && aLeft.port == aRight.port && aLeft.use_ipv6 == aRight.use_ipv6 && aLeft.use_pin == aRight.use_pin
        && aLeft.pin == aRight.pin;
}

// Field by field: the XML text of two equal parts may differ in the order of attributes.
bool sameInternetId(THostOptInternetId& aLeft, THostOptInternetId& aRight)
{
    // The server lists are compared by position, so the same entries in a different order count as
    // a change.
    if (aLeft.use_internet_id != aRight.use_internet_id || aLeft.internet_id != aRight.internet_id
        || aLeft.selected_server_id != aRight.selected_server_id
        || aLeft.server_list.size() != aRight.server_list.size())
        return false;
    for (int i = 0; i < aLeft.server_list.size(); ++i) {
        if (!sameServer(*aLeft.server_list.at(i), *aRight.server_list.at(i)))
            return false;
    }
    return true;
}

bool isPasswordKind(const THostOptSecurity& aSecurity)
{
    return aSecurity.isAuthKindActive(THostOptSecurity::AuthKindPassword);
}

} // namespace

TSettingsModel::TSettingsModel(QObject* aParent)
    : QObject(aParent)
{
    // Only status replies and Internet-ID section replies are handed to applyMessage; the client
    // handles every other code itself.
    fClient.handOverTo(this, {TCode::CodeStatus, TCode::CodeInternetIdSection},
                       [this](int aCode, const QByteArray& aDocument) { applyMessage(aCode, aDocument); });
    fPollTimer.setInterval(PollInterval);
    connect(&fPollTimer, &QTimer::timeout, this, &TSettingsModel::poll);
    fLinkCheck.setInterval(LinkCheckInterval);
    // While a save waits for the host's section, a lost link ends the wait and saves without it;
    // outside a wait finishWaiting does nothing.
    connect(&fLinkCheck, &QTimer::timeout, this, [this] {
        if (!hasLink())
            finishWaiting(nullptr);
    });
    // Bounds the wait: after SectionWaitMs with no reply, the save goes ahead with this process's
    // own copy.
    fSectionWait.setSingleShot(true);
    fSectionWait.setInterval(SectionWaitMs);
    connect(&fSectionWait, &QTimer::timeout, this, [this] { finishWaiting(nullptr); });
}

TSettingsModel::~TSettingsModel()
{
    // Nothing is handed over after this; the client's own end then awaits the link's thread.
    fClient.stopSignals();
}

void TSettingsModel::init(const QString& aFileName, const QString& aServerName, const QString& aEndpoint)
{
    fFileName = aFileName;
    // fOpt is the record the own server changes, and fLoaded stays as it was read, the baseline
    // that applyChanges compares against to find what changed.
    THostOpt loaded(aFileName);
    loaded.load();
    fOpt.assign(loaded);
    fLoaded.assign(loaded);
    fPort = fLoaded.fGeneral.port;
    fUseIpv6 = fLoaded.fGeneral.use_ipv6;
    fPasswordKind = isPasswordKind(fLoaded.fSecurity);

    // The settings process never opens an Internet-ID connection, and the status its own server reports says so.
    TInternetIdManager& manager = TGlobalHost::fInternetIdManager;
    manager.fDisabled = true;
    {
        QMutexLocker lock(TGlobalHost::fSessionManager.mutex());
        TGlobalHost::fSessionManager.fake_internet_id = true;
    }
    manager.setSettings(fOpt.fInternetId);

    // The server gets a pointer to fOpt, so what panels send it lands in the same record that
    // applyChanges reads.
    fServer = std::make_unique<TInternetIdSettingsServer>(&fOpt);
    fServer->fServerName = aServerName;
    fServer->startListen();

    fPollTimer.start();
    // aEndpoint is captured by value; an empty one means the host's IPC endpoint is looked up when
    // the delay runs out.
    QTimer::singleShot(ConnectDelay, this, [this, aEndpoint] {
        fClient.connectIpc(aEndpoint.isEmpty() ? TInternetIdSettingsClient::findHostIpc() : aEndpoint);
    });
}

bool TSettingsModel::isListening() const
{
    return fServer && fServer->fIpcServer.isListening();
}

bool TSettingsModel::hasLink()
{
    return fClient.fIpcManager.getActiveChannelCount() > 0;
}

bool TSettingsModel::hasPassword()
{
    // A password set or removed in this dialog overrides the record until it is saved.
    if (fPasswordEdited)
        return !fPwdHash.isEmpty();
    THostOptSecurity current;
    current.assign(fOpt.fSecurity);
    return !current.pwd_hash.isEmpty();
}

bool TSettingsModel::setPassword(const QString& aPassword)
{
    const QString hash = THostOptSecurity::makePasswordHash(aPassword);
    // An empty hash leaves the earlier password state untouched and reports false.
    if (hash.isEmpty())
        return false;
    THostOptSecurity security;
    security.setAgentPwd(aPassword);
    fPwdHash = hash;
    fAp = security.ap;
    fPasswordEdited = true;
    return true;
}

void TSettingsModel::removePassword()
{
    fPwdHash.clear();
    fAp.clear();
    // A removal is also an edit: the save writes an empty hash and an empty ap.
    fPasswordEdited = true;
}

TInternetIdDashboard TSettingsModel::dashboard()
{
    return fHasStatus ? dashboardOf(fHostStatus) : TInternetIdDashboard();
}

TSettingsModel::TSaveResult TSettingsModel::accept()
{
    // A second OK while the host's section is awaited sends no second request.
    if (fWaiting)
        return Waiting;
    // With no link to the host there is nothing to fetch, and the save uses this process's own
    // copy at once.
    if (!hasLink())
        return save(nullptr) ? Saved : Failed;
    TMyMessage request;
    request.code = TCode::CodeInternetIdSection;
    request.int_param = SectionParam;
    fClient.fIpcManager.sendMsg(&request);
    fWaiting = true;
    fSectionWait.start();
    fLinkCheck.start();
    return Waiting;
}

void TSettingsModel::finishWaiting(THostOptInternetId* aFetched)
{
    // Guards against a second save: whichever comes first, the reply, the timeout or the lost
    // link, finishes the wait, and every later one returns here.
    if (!fWaiting)
        return;
    fWaiting = false;
    fSectionWait.stop();
    fLinkCheck.stop();
    emit saveFinished(save(aFetched));
}

bool TSettingsModel::save(THostOptInternetId* aFetched)
{
    // The file is read again, so values written to it since the dialog opened survive unless this
    // dialog changed the same field.
    THostOpt fresh(fFileName);
    fresh.load();
    applyChanges(fresh, aFetched);
    return fresh.save(true);
}

// A field is overwritten only where it differs from what was loaded; for example, with port 100
// loaded and still 100 in the spin box, the file keeps a port of 200 written elsewhere meanwhile.
void TSettingsModel::applyChanges(THostOpt& aFresh, THostOptInternetId* aFetched)
{
    // The own server changes the record on its link threads; read a copy taken under the record's lock.
    THostOpt current;
    current.assign(fOpt);

    THostOptGeneral& general = aFresh.fGeneral;
    if (fPort != fLoaded.fGeneral.port)
        general.port = fPort;
    if (fUseIpv6 != fLoaded.fGeneral.use_ipv6)
        general.use_ipv6 = fUseIpv6;

    // What the own server took (a new password asked for by a panel that found no host), then the edits here.
    THostOptSecurity& security = aFresh.fSecurity;
    if (current.fSecurity.pwd_hash != fLoaded.fSecurity.pwd_hash || current.fSecurity.ap != fLoaded.fSecurity.ap) {
        security.pwd_hash = current.fSecurity.pwd_hash;
        security.ap = current.fSecurity.ap;
    }
    if (isPasswordKind(current.fSecurity) != isPasswordKind(fLoaded.fSecurity))
        security.setAuthKindActive(THostOptSecurity::AuthKindPassword, isPasswordKind(current.fSecurity));
    // Runs after the own server's change, so a kind chosen in the dialog wins over one a panel
    // sent.
    if (fPasswordKind != isPasswordKind(fLoaded.fSecurity))
        security.setAuthKindActive(THostOptSecurity::AuthKindPassword, fPasswordKind);
    // Also last, so a password set or removed in the dialog replaces one the own server took.
    if (fPasswordEdited) {
        security.pwd_hash = fPwdHash;
        security.ap = fAp;
    }

    // A section fetched from the host replaces the whole part; without one, the own copy is
    // written only when it changed.
    if (aFetched)
        aFresh.fInternetId.assign(*aFetched);
    else if (!sameInternetId(current.fInternetId, fLoaded.fInternetId))
        aFresh.fInternetId.assign(current.fInternetId);
}

void TSettingsModel::poll()
{
    TMyMessage request;
    request.code = TCode::CodeStatus;
    fClient.fIpcManager.sendMsg(&request);
}

void TSettingsModel::applyMessage(int aCode, const QByteArray& aDocument)
{
    TMyMessage reply;
    reply.unSerialize(aDocument);
    if (aCode == TCode::CodeStatus) {
        fHostStatus.unSerialize(reply.data);
        fHasStatus = true;
        emit statusChanged();
        return;
    }
    // Only a reply that matches code and SectionParam and comes while a save waits is used, so a
    // late reply after a timeout does nothing.
    if (aCode != TCode::CodeInternetIdSection || reply.code != TCode::CodeInternetIdSection || reply.int_param != SectionParam
        || !fWaiting)
        return;
    // A part that does not parse would read as an empty one and wipe the Internet-ID and the servers.
    QDomDocument document;
    THostOptInternetId section;
    if (!document.setContent(reply.data, false) || document.documentElement().tagName() != section.rootName()) {
        finishWaiting(nullptr);
        return;
    }
    section.unSerialize(reply.data);
    finishWaiting(&section);
}

// For DefaultPort the text is the number followed by the translated " (default)"; any other port
// is the bare number.
QString TSettingsModel::portText(int aPort)
{
    QString text = QString::number(aPort);
    if (aPort == DefaultPort)
        text += trText(" (default)");
    return text;
}

QString TSettingsModel::addressesText(const QList<QHostAddress>& aAddresses)
{
    QStringList v4;
    QStringList v6;
    // Each address is a copy, so clearing the scope id leaves the caller's list as it is; null and
    // loopback addresses are skipped, and IPv4 addresses come first.
    for (QHostAddress address : aAddresses) {
        if (address.isNull() || address.isLoopback())
            continue;
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            v4.append(address.toString());
        } else {
            address.setScopeId(QString());
            v6.append(address.toString());
        }
    }
    return (v4 + v6).join(QStringLiteral(", "));
}

TInternetIdDashboard TSettingsModel::dashboardOf(THostSessionManager& aStatus)
{
    TInternetIdDashboard rows;
    rows.status = aStatus.getStatusText();
    THostOptInternetId& settings = aStatus.internetIdOptions;
    // Without an Internet-ID only the status row is filled, and the other rows stay empty.
    if (settings.internet_id.isEmpty())
        return rows;
    rows.internetId = TCommonUtils::decorateInternetId(settings.internet_id);
    const QString defaultPort = trText("%1 (default)").arg(DefaultIdServerPort);
    if (THostOptInternetIdServerEntity* server = settings.getCurrentServer()) {
        rows.server = server->host_address;
        rows.port = server->port == DefaultIdServerPort ? defaultPort : QString::number(server->port);
        rows.pin = server->use_pin ? trText("Turned on") : trText("Turned off");
    } else {
        rows.server = trText("Public (default)");
        rows.port = defaultPort;
        rows.pin = QStringLiteral("-");
    }
    return rows;
}
