// What the Internet-ID window shows of the host's Internet-ID and what its controls ask of the host.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include "host_session_manager.h"
#include "internet_id_settings_client.h"

// Lives on the GUI thread and owns the window's settings link. The window keeps no host state of its own: each
// status reply replaces what it shows, and every change is a request on the link. Replies are handed from the
// link's thread to the GUI thread without waiting, so a window closed while a reply is on its way never leaves
// either thread waiting for the other.
class TInternetIdModel : public QObject
{
    Q_OBJECT
public:
    static constexpr int ConnectDelay = 100;
    static constexpr int FirstPollDelay = 500;
    static constexpr int PollInterval = 3000;

    explicit TInternetIdModel(QObject* aParent = nullptr);
    ~TInternetIdModel() override;

    // Opens the link after ConnectDelay ms, to aEndpoint or, when empty, to the endpoint that the markers name at
    // that moment; asks for the status after FirstPollDelay ms and then every PollInterval ms.
    void start(const QString& aEndpoint = QString());
    bool hasLink();

    // False until the first status reply: the window then shows only its placeholders.
    bool hasStatus() const { return fHasStatus; }
    // The host has an Internet-ID: it is shown with the Advanced menu; otherwise only "Get New ID" is offered.
    bool hasInternetId() const;
    // The Internet-ID in display form; "-" while there is none.
    QString internetIdText() const;
    QString serverText();
    QString statusText();
    bool newIdEnabled() const { return fNewIdEnabled; }
    bool turnOnEnabled() const { return fHasStatus && !fHostStatus.internetIdOptions.use_internet_id; }
    bool turnOffEnabled() const { return fHasStatus && fHostStatus.internetIdOptions.use_internet_id; }

    // The host's Internet-ID settings as the last status reply gave them; the server list edits a copy.
    THostOptInternetId& hostSettings() { return fHostStatus.internetIdOptions; }

    void poll();
    void turnOn();
    void turnOff();
    // Asks for a new Internet-ID once: false, with nothing sent, until the next status reply enables it again.
    bool getNewId();
    // The server list has closed: its settings go to the host only when it was closed with OK (aModalResult 1)
    // after a change. True when they were sent.
    bool serverListClosed(int aModalResult, bool aModified, THostOptInternetId& aSettings);

    // Applies one message of the link; only status replies change anything.
    void applyMessage(int aCode, const QByteArray& aDocument);
    // Applies the registry document of a status reply.
    void applyStatus(const QByteArray& aStatus);

    TInternetIdSettingsClient& settingsClient() { return fClient; }

signals:
    void stateChanged();

private:
    void send(int aCode, const QByteArray& aData = QByteArray());

    TInternetIdSettingsClient fClient;
    THostSessionManager fHostStatus;
    QTimer fTimer;
    bool fHasStatus = false;
    bool fNewIdEnabled = true;
};
