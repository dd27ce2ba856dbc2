// What the settings dialog edits, shows on its dashboard and writes on OK, apart from the widgets.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

#include "host_opt.h"
#include "host_session_manager.h"
#include "internet_id_settings_client.h"

class TInternetIdSettingsServer;

// The Internet-ID rows of the dashboard, as one status reply gives them.
struct TInternetIdDashboard
{
    QString status = QStringLiteral("-");
    QString internetId = QStringLiteral("-");
    QString server = QStringLiteral("-");
    QString port = QStringLiteral("-");
    QString pin = QStringLiteral("-");
};

// Lives on the GUI thread of the settings process. It holds the options record that its own settings server
// answers from (so that the process's windows work when no host service runs), the user's edits, and the link
// to the partner: the host service's settings server when one runs, the own server otherwise.
//
// OK never writes back what it loaded as it stands: it reloads the file and applies only what changed in this
// process (the edits made here and the changes its own server took), then the Internet-ID part fetched from the
// partner; so a password or an Internet-ID made by the host meanwhile, and the certificate, survive. Replies are
// handed from the link's thread to the GUI thread without waiting, so closing the dialog never leaves either
// thread waiting for the other.
class TSettingsModel : public QObject
{
    Q_OBJECT
public:
    // The int_param by which the dialog asks for (and recognises) the Internet-ID part.
    static constexpr qint64 SectionParam = 1;
    static constexpr int DefaultPort = 5650;
    static constexpr int DefaultIdServerPort = 5655;

    static constexpr int ConnectDelay = 500;
    static constexpr int PollInterval = 3000;
    // How long OK waits for the partner's Internet-ID part before it saves without it.
    static constexpr int SectionWaitMs = 5000;
    static constexpr int LinkCheckInterval = 100;

    enum TSaveResult { Saved, Waiting, Failed };

    explicit TSettingsModel(QObject* aParent = nullptr);
    ~TSettingsModel() override;

    // Loads aFileName (defaults when it is missing or unreadable) and hands its Internet-ID part to the
    // process's manager, which never connects here; serves the settings link on aServerName; opens its own link
    // after ConnectDelay ms to aEndpoint or, when empty, to the endpoint that the markers name then; asks for
    // the status every PollInterval ms.
    void init(const QString& aFileName, const QString& aServerName, const QString& aEndpoint = QString());
    QString fileName() const { return fFileName; }
    bool isListening() const;
    bool hasLink();

    // The values as loaded.
    int loadedPort() const { return fLoaded.fGeneral.port; }

    // The user's edits.
    int port() const { return fPort; }
    void setPort(int aPort) { fPort = aPort; }
    bool useIpv6() const { return fUseIpv6; }
    void setUseIpv6(bool aUse) { fUseIpv6 = aUse; }
    bool passwordKind() const { return fPasswordKind; }
    void setPasswordKind(bool aActive) { fPasswordKind = aActive; }
    // A password is set: made here, or as the options (which the own server may have changed) hold it.
    bool hasPassword();
    // A new password from the password dialog; false when it could not be hashed (nothing then changes).
    bool setPassword(const QString& aPassword);
    void removePassword();

    // The dashboard's Internet-ID rows from the last status reply; all "-" before the first.
    TInternetIdDashboard dashboard();

    // OK. Without a link the file is written at once. With one, the partner is asked for its Internet-ID part
    // (Waiting); saveFinished then tells the outcome, which comes with the reply, when the link drops, or after
    // SectionWaitMs, whichever is first. While waiting a further call returns Waiting and sends nothing.
    TSaveResult accept();
    bool isWaiting() const { return fWaiting; }

    // What OK writes into aFresh (the file as it stands now): the changes of this process and, when given, the
    // partner's Internet-ID part.
    void applyChanges(THostOpt& aFresh, THostOptInternetId* aFetched);

    void poll();
    // Applies one message of the link: a status reply, or the Internet-ID part that OK waits for.
    void applyMessage(int aCode, const QByteArray& aDocument);

    static QString portText(int aPort);
    // Every non-loopback address, IPv4 first, IPv6 without scope, joined by ", ".
    static QString addressesText(const QList<QHostAddress>& aAddresses);
    static TInternetIdDashboard dashboardOf(THostSessionManager& aStatus);

    THostOpt& options() { return fOpt; }
    TInternetIdSettingsClient& settingsClient() { return fClient; }

signals:
    void statusChanged();
    // The save that accept() started has ended; aOk false when the file could not be written.
    void saveFinished(bool aOk);

private:
    bool save(THostOptInternetId* aFetched);
    void finishWaiting(THostOptInternetId* aFetched);

    QString fFileName;
    THostOpt fOpt;
    THostOpt fLoaded;
    std::unique_ptr<TInternetIdSettingsServer> fServer;
    TInternetIdSettingsClient fClient;
    THostSessionManager fHostStatus;
    bool fHasStatus = false;
    QTimer fPollTimer;
    QTimer fLinkCheck;
    QTimer fSectionWait;
    bool fWaiting = false;

    int fPort = DefaultPort;
    bool fUseIpv6 = false;
    bool fPasswordKind = false;
    bool fPasswordEdited = false;
    QString fPwdHash;
    QString fAp;
};
