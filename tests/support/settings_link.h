// Shared steps of the settings-link tests: a known options file, requests with their replies, and the checks.
// Header only: it uses the host's records, which the support library does not link.
#pragma once

#include <QDomDocument>
#include <QtTest>

#include <memory>

#include "host_opt.h"
#include "free_port.h"
#include "host_session_manager.h"
#include "my_message.h"
#include "settings_peer.h"

namespace qovtest::settingslink {

enum Code : int {
    Status = 20,
    NewInternetId = 40,
    TurnOn = 50,
    TurnOff = 55,
    SetInternetId = 60,
    Done = 70,
    NewPassword = 80,
    NotificationPanel = 90,
    InternetIdSection = 130,
};

inline const QString BaselinePassword = QStringLiteral("2468");
inline const QString BaselineInternetId = QStringLiteral("987654321098");
inline const QString BaselineServerId = QStringLiteral("server-a");
constexpr int PanelX = 311;
constexpr int PanelY = 422;

// The file's bytes as they stand; empty when it cannot be read.
inline QByteArray fileBytes(const QString& aFile)
{
    QFile file(aFile);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline std::unique_ptr<THostOpt> loadOptions(const QString& aFile)
{
    auto opt = std::make_unique<THostOpt>(aFile);
    opt->load();
    return opt;
}

inline THostOptInternetIdServerEntity* makeServer(const QString& aId, const QString& aName, quint16 aPort)
{
    auto* server = new THostOptInternetIdServerEntity;
    server->id = aId;
    server->host_name = aName;
    server->host_address = QStringLiteral("127.0.0.1");
    server->port = aPort;
    return server;
}

// The options every case starts from: a known password, Internet-ID and one selected server on a port where
// nothing listens, so that a control connection fails at once.
inline void fillBaseline(THostOpt& aOpt, quint16 aViewerPort, quint16 aIdServerPort, bool aUseInternetId)
{
    aOpt.fGeneral.port = aViewerPort;
    aOpt.fGeneral.fNotificationPanel.notification_panel_x = PanelX;
    aOpt.fGeneral.fNotificationPanel.notification_panel_y = PanelY;
    aOpt.fGeneral.fNotificationPanel.notification_panel_mini = true;
    aOpt.fSecurity.pwd_hash = THostOptSecurity::makePasswordHash(BaselinePassword);
    aOpt.fSecurity.setAgentPwd(BaselinePassword);
    aOpt.fSecurity.auth_kind = THostOptSecurity::AuthKindPassword;
    aOpt.fInternetId.clearServerList();
    aOpt.fInternetId.server_list.append(makeServer(BaselineServerId, QStringLiteral("first"), aIdServerPort));
    aOpt.fInternetId.selected_server_id = BaselineServerId;
    aOpt.fInternetId.internet_id = BaselineInternetId;
    aOpt.fInternetId.use_internet_id = aUseInternetId;
}

inline bool writeBaseline(const QString& aFile, quint16 aViewerPort, quint16 aIdServerPort, bool aUseInternetId)
{
    THostOpt opt(aFile);
    fillBaseline(opt, aViewerPort, aIdServerPort, aUseInternetId);
    return opt.save(true);
}

// An Internet-ID part as the server list window sends it with request 60.
inline QByteArray internetIdDocument(bool aUse, const QString& aId, const QString& aServerName, quint16 aPort)
{
    THostOptInternetId part;
    part.use_internet_id = aUse;
    part.internet_id = aId;
    part.server_list.append(makeServer(aServerName + QStringLiteral("-id"), aServerName, aPort));
    part.selected_server_id = aServerName + QStringLiteral("-id");
    QByteArray document;
    part.serialize(document);
    return document;
}

// A request message as the windows build it.
struct Request : TMyMessage
{
    explicit Request(int aCode, const QByteArray& aData = QByteArray(), qint64 aIntParam = 0)
    {
        code = aCode;
        data = aData;
        int_param = aIntParam;
    }
};

// Sends a request with nothing but its code and reads the next reply.
inline bool ask(SettingsPeer& aPeer, int aCode, TMyMessage& aReply)
{
    aPeer.request(aCode);
    return aPeer.next(aReply);
}

// Replies leave a link in the order of its requests, so when the reply to a request 90 sent now comes next,
// nothing answered any request before it.
inline bool nothingAnswered(SettingsPeer& aPeer)
{
    TMyMessage reply;
    return ask(aPeer, NotificationPanel, reply) && reply.code == NotificationPanel;
}

inline bool isNewPassword(const QString& aPassword)
{
    bool ok = false;
    const int value = aPassword.toInt(&ok);
    return ok && aPassword.size() == 4 && value >= 1000 && value <= 9998;
}

// A password made by request 80: four digits, its hash and the enabled password kind stored beside it.
inline bool passwordConsistent(THostOpt& aOpt)
{
    const QString password = aOpt.fSecurity.agentPwd();
    return isNewPassword(password) && aOpt.fSecurity.pwd_hash == THostOptSecurity::makePasswordHash(password)
        && aOpt.fSecurity.isAuthKindActive(THostOptSecurity::AuthKindPassword);
}

// The registry document of a reply 20, with its element names checked as the windows read them.
struct StatusReply
{
    bool valid = false;
    bool enabled = false;
    bool connected = false;
    bool connecting = false;
    QString internetId;
    QString childInternetId;
    QString agentPwd;
    QStringList sessionIds;
};

inline StatusReply parseStatus(const TMyMessage& aReply)
{
    StatusReply status;
    QDomDocument document;
    if (aReply.code != Status || !document.setContent(aReply.data, false))
        return status;
    const QDomElement root = document.documentElement();
    const auto text = [&root](const QString& aName) { return root.firstChildElement(aName).text(); };
    status.valid = root.tagName() == QLatin1String("host_session_manager");
    status.enabled = text(QStringLiteral("enabled")) == QLatin1String("true");
    status.connected = text(QStringLiteral("connected")) == QLatin1String("true");
    status.connecting = text(QStringLiteral("connecting")) == QLatin1String("true");
    status.internetId = text(QStringLiteral("internet_id"));
    status.agentPwd = text(QStringLiteral("agent_pwd"));
    status.childInternetId = root.firstChildElement(QStringLiteral("host_internet_id_settings"))
                                 .firstChildElement(QStringLiteral("internet_id"))
                                 .text();
    const QDomElement sessions = root.firstChildElement(QStringLiteral("sessions"));
    for (QDomElement session = sessions.firstChildElement(QStringLiteral("host_session")); !session.isNull();
         session = session.nextSiblingElement(QStringLiteral("host_session")))
        status.sessionIds.append(session.attribute(QStringLiteral("id")));
    return status;
}

inline bool askStatus(SettingsPeer& aPeer, StatusReply& aStatus)
{
    TMyMessage reply;
    if (!ask(aPeer, Status, reply))
        return false;
    aStatus = parseStatus(reply);
    return aStatus.valid;
}

// A twelve-digit Internet-ID whose last digit is the check digit of the eleven before it.
inline bool isInternetId(const QString& aId)
{
    if (aId.size() != 12)
        return false;
    int sum = 0;
    for (int i = 0; i < 11; ++i) {
        if (!aId.at(i).isDigit())
            return false;
        sum += (i + 1) * aId.at(i).digitValue();
    }
    return aId.at(11) == QChar('0' + (sum % 11) % 10);
}

// Request 80: reply 70, and in the file a new password with its hash and the password kind; the next status
// shows the same password.
inline void checkNewPassword(SettingsPeer& aPeer, const QString& aFile)
{
    TMyMessage reply;
    QVERIFY(ask(aPeer, NewPassword, reply));
    QCOMPARE(reply.code, int(Done));
    QVERIFY(reply.data.isEmpty());
    auto opt = loadOptions(aFile);
    QVERIFY(passwordConsistent(*opt));
    StatusReply status;
    QVERIFY(askStatus(aPeer, status));
    QCOMPARE(status.agentPwd, opt->fSecurity.agentPwd());
}

// Request 90: the panel's place from the baseline file, as a "notification_panel" document.
inline void checkNotificationPanel(SettingsPeer& aPeer)
{
    TMyMessage reply;
    QVERIFY(ask(aPeer, NotificationPanel, reply));
    QCOMPARE(reply.code, int(NotificationPanel));
    QDomDocument document;
    QVERIFY(document.setContent(reply.data, false));
    QCOMPARE(document.documentElement().tagName(), QStringLiteral("notification_panel"));
    THostOptNotificationPanel panel;
    panel.unSerialize(reply.data);
    QCOMPARE(panel.notification_panel_x, PanelX);
    QCOMPARE(panel.notification_panel_y, PanelY);
    QVERIFY(panel.notification_panel_mini);
}

// Request 130 whose document carries aDocumentCode: answered with the same int_param and the file's
// Internet-ID part when that code is 130 too, else not at all.
inline void checkInternetIdSection(SettingsPeer& aPeer, const QString& aFile, int aDocumentCode, qint64 aIntParam)
{
    QByteArray document;
    Request(aDocumentCode, QByteArray(), aIntParam).serialize(document);
    aPeer.send(InternetIdSection, document);
    if (aDocumentCode != InternetIdSection) {
        QVERIFY(nothingAnswered(aPeer));
        return;
    }
    TMyMessage reply;
    QVERIFY(aPeer.next(reply));
    QCOMPARE(reply.code, int(InternetIdSection));
    QCOMPARE(reply.int_param, aIntParam);
    THostOptInternetId part;
    part.unSerialize(reply.data);
    auto opt = loadOptions(aFile);
    QCOMPARE(part.internet_id, opt->fInternetId.internet_id);
    QCOMPARE(part.selected_server_id, opt->fInternetId.selected_server_id);
    QCOMPARE(part.server_list.size(), opt->fInternetId.server_list.size());
}

// Replies to one link never show up on another.
inline void checkRepliesOnAskingLinkOnly(SettingsPeer& aAsking, SettingsPeer& aOther)
{
    TMyMessage reply;
    QVERIFY(ask(aAsking, Status, reply));
    QVERIFY(ask(aAsking, NewPassword, reply));
    QCOMPARE(reply.code, int(Done));
    QVERIFY(nothingAnswered(aOther));
}

// Request 80 on one link and request 60 on another, sent together aRounds times: after each round the file must
// hold both the new password and the round's server. Before each round the password is wiped from the file, so
// a lost password change cannot pass for a new one.
inline void runConcurrentChanges(SettingsPeer& aFirst, SettingsPeer& aSecond, const QString& aFile, int aRounds)
{
    // Internet-ID off first, so that no request 60 waits to restart a control connection.
    aFirst.request(TurnOff);
    QVERIFY(nothingAnswered(aFirst));
    for (int round = 0; round < aRounds; ++round) {
        {
            auto opt = loadOptions(aFile);
            opt->fSecurity.pwd_hash.clear();
            opt->fSecurity.setAgentPwd(QString());
            opt->fSecurity.auth_kind = 0;
            QVERIFY(opt->save(true));
        }
        const QString serverName = QStringLiteral("round-%1").arg(round);
        Request setPart(SetInternetId, internetIdDocument(false, BaselineInternetId, serverName, 1));
        if (round % 2) {
            aFirst.request(NewPassword);
            aSecond.send(setPart);
        } else {
            aSecond.send(setPart);
            aFirst.request(NewPassword);
        }
        TMyMessage firstReply;
        TMyMessage secondReply;
        QVERIFY(aFirst.next(firstReply));
        QVERIFY(aSecond.next(secondReply));
        QCOMPARE(firstReply.code, int(Done));
        QCOMPARE(secondReply.code, int(Done));

        auto opt = loadOptions(aFile);
        QVERIFY2(passwordConsistent(*opt), qPrintable(QStringLiteral("password lost in round %1").arg(round)));
        QCOMPARE(opt->fInternetId.server_list.size(), 1);
        QCOMPARE(opt->fInternetId.server_list.first()->host_name, serverName);
    }
}

} // namespace qovtest::settingslink
