// The options file "host_settings.xml": the host's settings record, its four parts and the Internet-ID servers.
#include "host_opt.h"

#include <QDebug>
#include <QMutexLocker>

#include "common_utils.h"
#include "hash_utils.h"
#include "my_encryption.h"
#include "scrypt.h"

const QString THostOpt::OptionsFileName = QStringLiteral("host_settings.xml");

namespace {
// The same node name serves writeRecordList and readRecordList, so the saved server list and the
// list read back always share one element name.
const QString kServerList = QStringLiteral("server_list");
} // namespace

// ---------------------------------------------------------------------------------------------------------------

THostOptNotificationPanel::THostOptNotificationPanel()
{
    fXmlRootName = QStringLiteral("notification_panel");
}

THostOptNotificationPanel::~THostOptNotificationPanel() = default;

void THostOptNotificationPanel::serializeToNode(QDomElement& aNode)
{
    writeInt32NodeValue(aNode, QStringLiteral("notification_panel_x"), notification_panel_x);
    writeInt32NodeValue(aNode, QStringLiteral("notification_panel_y"), notification_panel_y);
    writeBoolNodeValue(aNode, QStringLiteral("notification_panel_mini"), notification_panel_mini);
}

void THostOptNotificationPanel::unSerializeFromNode(QDomElement& aNode)
{
    // A missing node reads back as 0, 0 and false, the same values as the member initialisers, so
    // a file without panel fields gives the panel a fresh state.
    notification_panel_x = readInt32NodeValue(aNode, QStringLiteral("notification_panel_x"), 0);
    notification_panel_y = readInt32NodeValue(aNode, QStringLiteral("notification_panel_y"), 0);
    notification_panel_mini = readBoolNodeValue(aNode, QStringLiteral("notification_panel_mini"), false);
}

// ---------------------------------------------------------------------------------------------------------------

THostOptGeneral::THostOptGeneral()
{
    fXmlRootName = QStringLiteral("host_general");
}

THostOptGeneral::~THostOptGeneral() = default;

void THostOptGeneral::serializeToNode(QDomElement& aNode)
{
    writeInt32NodeValue(aNode, QStringLiteral("port"), port);
    writeBoolNodeValue(aNode, QStringLiteral("use_ipv6"), use_ipv6);
    // The panel is nested inside the general part's node, after port and use_ipv6, and
    // unSerializeFromNode reads it back from the same place.
    fNotificationPanel.serializeToParentNode(aNode);
}

void THostOptGeneral::unSerializeFromNode(QDomElement& aNode)
{
    // A missing port reads as DefaultPort 5650; a stored value out of range is kept as read here
    // and only replaced when listenPort() is asked.
    port = readInt32NodeValue(aNode, QStringLiteral("port"), DefaultPort);
    use_ipv6 = readBoolNodeValue(aNode, QStringLiteral("use_ipv6"), false);
    fNotificationPanel.unSerializeFromParentNode(aNode);
}

quint16 THostOptGeneral::listenPort() const
{
    // Example: a stored 443 passes and is cast unchanged; a stored 0 or 70000 fails and the method
    // returns 5650.
    if (port >= 1 && port <= 65535)
        return static_cast<quint16>(port);
    qDebug().noquote() << QStringLiteral("Warning! Port %1 is not a TCP port (1-65535); listening on %2.")
                              .arg(port)
                              .arg(DefaultPort);
    // port itself is not changed, so the out-of-range value stays in the record and each call logs
    // the warning again.
    return DefaultPort;
}

// ---------------------------------------------------------------------------------------------------------------

THostOptSecurity::THostOptSecurity()
{
    fXmlRootName = QStringLiteral("host_security");
}

THostOptSecurity::~THostOptSecurity() = default;

void THostOptSecurity::serializeToNode(QDomElement& aNode)
{
    // The mask travels as a signed number so that files with the high bit set keep their text form.
    writeInt32NodeValue(aNode, QStringLiteral("auth_kind"), static_cast<qint32>(auth_kind));
    writeStringNodeValue(aNode, QStringLiteral("pwd_hash"), pwd_hash);
    // ap is written as the encrypted Base64 text it already holds; the plain agent password never
    // passes through serialization.
    writeStringNodeValue(aNode, QStringLiteral("ap"), ap);
}

void THostOptSecurity::unSerializeFromNode(QDomElement& aNode)
{
    // The reverse cast restores the mask bit for bit: a stored -1 reads back as 0xFFFFFFFF, every
    // kind on; a missing node gives 0, no kind active.
    auth_kind = static_cast<uint>(readInt32NodeValue(aNode, QStringLiteral("auth_kind"), 0));
    pwd_hash = readStringNodeValue(aNode, QStringLiteral("pwd_hash"), QString());
    ap = readStringNodeValue(aNode, QStringLiteral("ap"), QString());
}

QString THostOptSecurity::makePasswordHash(QString aPassword)
{
    // An empty password returns an empty hash without calling scrypt, so an empty pwd_hash stands
    // both for no password and for a failed hash.
    if (aPassword.isEmpty())
        return QString();
    QByteArray hash;
    if (!TSCrypt::scrypt(aPassword, hash))
        return QString();
    // toHex gives two lower-case hexadecimal digits per byte of the hash.
    return QString::fromLatin1(hash.toHex());
}

bool THostOptSecurity::isAuthKindActive(uint aKind) const
{
    // True only when every bit of aKind is already set: with auth_kind 1, asking 1 gives 1|1 == 1,
    // true; asking 3 gives 3 != 1, false; asking 0 is always true.
    return (auth_kind | aKind) == auth_kind;
}

void THostOptSecurity::setAuthKindActive(uint aKind, bool aActive)
{
    // Only aKind's bits change; the other bits of the mask are kept.
    if (aActive)
        auth_kind |= aKind;
    else
        auth_kind &= ~aKind;
}

QString THostOptSecurity::agentPwd()
{
    // The lock keeps setAgentPwd from replacing ap while it is decoded here.
    QMutexLocker lock(fMutex);
    if (ap.isEmpty())
        return QString();
    QByteArray data = THashUtils::Base64ToData(ap);
    // An empty decode or a failed decryption returns an empty string, the same as no agent
    // password, so a caller cannot tell the cases apart.
    if (data.isEmpty() || !TMyEncryption::decryptData(TMyEncryption::simpleEncKeyHandle(), data))
        return QString();
    return QString::fromUtf8(data);
}

void THostOptSecurity::setNewAgentPassword()
{
    const QString password = TCommonUtils::generateNewPassword(false);
    // The hash and the kept copy are both made from the same plain password, before it is
    // encrypted by setAgentPwd.
    pwd_hash = makePasswordHash(password);
    setAgentPwd(password);
    setAuthKindActive(AuthKindPassword, true);
}

void THostOptSecurity::setAgentPwd(QString aPwd)
{
    QMutexLocker lock(fMutex);
    // An empty password clears ap, after which agentPwd returns an empty string.
    if (aPwd.isEmpty()) {
        ap.clear();
        return;
    }
    QByteArray data = aPwd.toUtf8();
    // A failed encryption leaves the data as it was; the plain password must never reach the file.
    if (!TMyEncryption::encryptData(TMyEncryption::simpleEncKeyHandle(), data)) {
        ap.clear();
        return;
    }
    // encryptData works on data in place, so data now holds the encrypted bytes; Base64 keeps them
    // printable in the XML text node.
    ap = THashUtils::DataToBase64(data);
}

// ---------------------------------------------------------------------------------------------------------------

THostOptCertificte::THostOptCertificte()
{
    fXmlRootName = QStringLiteral("host_certificte");
}

THostOptCertificte::~THostOptCertificte() = default;

void THostOptCertificte::serializeToNode(QDomElement& aNode)
{
    writeDataNodeValue(aNode, QStringLiteral("certificate"), certificate);
    writeDataNodeValue(aNode, QStringLiteral("private_key"), private_key);
}

void THostOptCertificte::unSerializeFromNode(QDomElement& aNode)
{
    certificate = readDataNodeValue(aNode, QStringLiteral("certificate"));
    private_key = readDataNodeValue(aNode, QStringLiteral("private_key"));
}

// ---------------------------------------------------------------------------------------------------------------

THostOptInternetIdServerEntity::THostOptInternetIdServerEntity()
{
    fXmlRootName = QStringLiteral("host_internet_id_server_entity");
}

THostOptInternetIdServerEntity::~THostOptInternetIdServerEntity() = default;

void THostOptInternetIdServerEntity::serializeToNode(QDomElement& aNode)
{
    // The base class writes the id first and unSerializeFromNode reads it through the same base,
    // so getServerById can match on it.
    TMyXmlBaseWithId::serializeToNode(aNode);
    writeStringNodeValue(aNode, QStringLiteral("host_name"), host_name);
    writeStringNodeValue(aNode, QStringLiteral("host_address"), host_address);
    writeInt32NodeValue(aNode, QStringLiteral("port"), port);
    writeBoolNodeValue(aNode, QStringLiteral("use_ipv6"), use_ipv6);
    writeBoolNodeValue(aNode, QStringLiteral("use_pin"), use_pin);
    writeStringNodeValue(aNode, QStringLiteral("pin"), pin);
}

void THostOptInternetIdServerEntity::unSerializeFromNode(QDomElement& aNode)
{
    TMyXmlBaseWithId::unSerializeFromNode(aNode);
    host_name = readStringNodeValue(aNode, QStringLiteral("host_name"), QString());
    host_address = readStringNodeValue(aNode, QStringLiteral("host_address"), QString());
    // A missing port reads as this entity's own DefaultPort 5655, not the host's 5650.
    port = readInt32NodeValue(aNode, QStringLiteral("port"), DefaultPort);
    use_ipv6 = readBoolNodeValue(aNode, QStringLiteral("use_ipv6"), false);
    use_pin = readBoolNodeValue(aNode, QStringLiteral("use_pin"), false);
    // isDefaultServer is neither written nor read, so it keeps whatever value the object had.
    pin = readStringNodeValue(aNode, QStringLiteral("pin"), QString());
}

// ---------------------------------------------------------------------------------------------------------------

THostOptInternetId::THostOptInternetId()
{
    fXmlRootName = QStringLiteral("host_internet_id_settings");
}

THostOptInternetId::~THostOptInternetId()
{
    // The entries are raw pointers owned by the list, so the destructor frees them; copying is
    // deleted so that two objects never free the same entries.
    clearServerList();
}

void THostOptInternetId::serializeToNode(QDomElement& aNode)
{
    writeBoolNodeValue(aNode, QStringLiteral("use_internet_id"), use_internet_id);
    writeStringNodeValue(aNode, QStringLiteral("internet_id"), internet_id);
    writeStringNodeValue(aNode, QStringLiteral("selected_server_id"), selected_server_id);
    writeRecordList(aNode, kServerList, server_list);
}

void THostOptInternetId::unSerializeFromNode(QDomElement& aNode)
{
    use_internet_id = readBoolNodeValue(aNode, QStringLiteral("use_internet_id"), false);
    internet_id = readStringNodeValue(aNode, QStringLiteral("internet_id"), QString());
    // selected_server_id holds an entity id; getCurrentServer resolves it against server_list.
    selected_server_id = readStringNodeValue(aNode, QStringLiteral("selected_server_id"), QString());
    readRecordList(aNode, kServerList, server_list);
}

THostOptInternetIdServerEntity* THostOptInternetId::getServerById(QString aId)
{
    QMutexLocker lock(fMutex);
    // Case is ignored on both sides: a stored id "ABC" is found by "abc".
    const QString wanted = aId.toLower();
    for (THostOptInternetIdServerEntity* entry : qAsConst(server_list)) {
        if (entry->id.toLower() == wanted)
            return entry;
    }
    return nullptr;
}

THostOptInternetIdServerEntity* THostOptInternetId::getCurrentServer()
{
    // getServerById locks the same fMutex again while it is held here, so this call relies on that
    // mutex allowing recursive locking.
    QMutexLocker lock(fMutex);
    if (server_list.isEmpty())
        return nullptr;
    // An empty selected_server_id, or one that names no entry, gives null.
    return getServerById(selected_server_id);
}

void THostOptInternetId::clearServerList()
{
    QMutexLocker lock(fMutex);
    // The entities are freed before the list is emptied, so any pointer handed out earlier by
    // getServerById or getCurrentServer is no longer valid afterwards.
    qDeleteAll(server_list);
    server_list.clear();
}

// ---------------------------------------------------------------------------------------------------------------

THostOpt::THostOpt(QString aFileName)
    : TOptBase(aFileName)
{
    fXmlRootName = QStringLiteral("host_settings");
}

THostOpt::~THostOpt() = default;

void THostOpt::serializeToNode(QDomElement& aNode)
{
    // partMask picks which parts are written; for example PartSecurity | PartInternetId, 10,
    // writes only the security and Internet-ID nodes.
    if (partMask & PartGeneral)
        fGeneral.serializeToParentNode(aNode);
    if (partMask & PartSecurity)
        fSecurity.serializeToParentNode(aNode);
    if (partMask & PartCertificate)
        fCertificate.serializeToParentNode(aNode);
    if (partMask & PartInternetId)
        fInternetId.serializeToParentNode(aNode);
}

void THostOpt::unSerializeFromNode(QDomElement& aNode)
{
    // Reading uses the same mask, so parts left out keep their values in memory: with partMask 1
    // only fGeneral is replaced from the file.
    if (partMask & PartGeneral)
        fGeneral.unSerializeFromParentNode(aNode);
    if (partMask & PartSecurity)
        fSecurity.unSerializeFromParentNode(aNode);
    if (partMask & PartCertificate)
        fCertificate.unSerializeFromParentNode(aNode);
    if (partMask & PartInternetId)
        fInternetId.unSerializeFromParentNode(aNode);
}
