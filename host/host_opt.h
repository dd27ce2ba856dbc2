// The options file "host_settings.xml": the host's settings record, its four parts and the Internet-ID servers.
#pragma once

#include <QDomElement>
#include <QList>
#include <QString>

#include "my_xml_base.h"
#include "opt_base.h"

// Where the notification panel stands and whether it shows in its small form.
class THostOptNotificationPanel : public TMyXmlBase
{
public:
    THostOptNotificationPanel();
    ~THostOptNotificationPanel() override;

    void serializeToNode(QDomElement& aNode) override;
    void unSerializeFromNode(QDomElement& aNode) override;

    qint32 notification_panel_x = 0;
    qint32 notification_panel_y = 0;
    bool notification_panel_mini = false;
};

// The viewer TCP port and the panel's place.
class THostOptGeneral : public TMyXmlBase
{
public:
    THostOptGeneral();
    ~THostOptGeneral() override;

    void serializeToNode(QDomElement& aNode) override;
    void unSerializeFromNode(QDomElement& aNode) override;

    static constexpr qint32 DefaultPort = 5650;

    // The port to listen on: the stored one when it is a TCP port (1 to 65535), otherwise the default, with a
    // warning; a stored 0 would otherwise listen on a port of the system's choosing, and a larger number on
    // that number cut to 16 bits.
    quint16 listenPort() const;

    THostOptNotificationPanel fNotificationPanel;
    qint32 port = DefaultPort;
    bool use_ipv6 = false;
};

// The enabled kinds of authentication, the password hash and the agent password.
class THostOptSecurity : public TMyXmlBase
{
public:
    // The password, the only kind of authentication there is.
    static constexpr uint AuthKindPassword = 1;

    THostOptSecurity();
    ~THostOptSecurity() override;

    void serializeToNode(QDomElement& aNode) override;
    void unSerializeFromNode(QDomElement& aNode) override;

    // 128 lower-case hexadecimal digits of the scrypt hash; empty for an empty password or a failed hash.
    static QString makePasswordHash(QString aPassword);

    bool isAuthKindActive(uint aKind) const;
    void setAuthKindActive(uint aKind, bool aActive);

    // The agent password kept under the simple key so that the panel can show it.
    QString agentPwd();
    void setAgentPwd(QString aPwd);
    // A newly made agent password takes the place of the old one: its hash, its kept copy, the kind on.
    void setNewAgentPassword();

    uint auth_kind = 0;
    QString pwd_hash;
    QString ap;
};

// The host's TLS identity as PEM texts.
class THostOptCertificte : public TMyXmlBase
{
public:
    THostOptCertificte();
    ~THostOptCertificte() override;

    void serializeToNode(QDomElement& aNode) override;
    void unSerializeFromNode(QDomElement& aNode) override;

    QByteArray certificate;
    QByteArray private_key;
};

// One Internet-ID server the user added.
class THostOptInternetIdServerEntity : public TMyXmlBaseWithId
{
public:
    static constexpr qint32 DefaultPort = 5655;

    THostOptInternetIdServerEntity();
    ~THostOptInternetIdServerEntity() override;

    void serializeToNode(QDomElement& aNode) override;
    void unSerializeFromNode(QDomElement& aNode) override;

    QString host_name;
    QString host_address;
    qint32 port = DefaultPort;
    bool use_ipv6 = false;
    bool use_pin = false;
    QString pin;
    // Set only by the server list window on its own entry for the default server; never stored.
    bool isDefaultServer = false;
};

// Whether the host keeps an Internet-ID, the ID itself and the servers to reach.
class THostOptInternetId : public TMyXmlBase
{
public:
    THostOptInternetId();
    ~THostOptInternetId() override;
    THostOptInternetId(const THostOptInternetId&) = delete;
    THostOptInternetId& operator=(const THostOptInternetId&) = delete;

    void serializeToNode(QDomElement& aNode) override;
    void unSerializeFromNode(QDomElement& aNode) override;

    // The entries stay owned by the list.
    THostOptInternetIdServerEntity* getServerById(QString aId);
    THostOptInternetIdServerEntity* getCurrentServer();
    void clearServerList();

    bool use_internet_id = false;
    QString selected_server_id;
    QString internet_id;
    QList<THostOptInternetIdServerEntity*> server_list;
};

// The whole options file; a short-lived instance is loaded, changed and saved by each user.
class THostOpt : public TOptBase
{
public:
    static const QString OptionsFileName;

    enum PartBits : uint {
        PartGeneral = 1,
        PartSecurity = 2,
        PartCertificate = 4,
        PartInternetId = 8,
        PartAll = 15,
    };

    explicit THostOpt(QString aFileName = QString());
    ~THostOpt() override;

    void serializeToNode(QDomElement& aNode) override;
    void unSerializeFromNode(QDomElement& aNode) override;

    THostOptGeneral fGeneral;
    THostOptSecurity fSecurity;
    THostOptCertificte fCertificate;
    THostOptInternetId fInternetId;
    uint partMask = PartAll;
};
