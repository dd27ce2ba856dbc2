// The session registry: every session of the host service and the Internet-ID status shown to the user.
#pragma once

#include <QCoreApplication>
#include <QList>
#include <QString>

#include "host_opt.h"
#include "host_session.h"
#include "my_xml_base.h"

// Every operation holds the registry's recursive record mutex for its whole run; a session's mutex is
// only ever taken after it, never before.
class THostSessionManager : public TMyXmlBase
{
    Q_DECLARE_TR_FUNCTIONS(THostSessionManager)

public:
    // How long a live session may go without a sign of life before the expiry ends it.
    static constexpr qint64 SessionIdleLimitMs = 180000;

    THostSessionManager();
    ~THostSessionManager() override;
    THostSessionManager(const THostSessionManager&) = delete;
    THostSessionManager& operator=(const THostSessionManager&) = delete;

    void serializeToNode(QDomElement& aNode) override;
    void unSerializeFromNode(QDomElement& aNode) override;

    // The pointer stays valid for the process's life: ended sessions are kept, only marked.
    THostSession* getSessionById(QString aId, bool aWithDeleted);
    // Takes ownership and returns true, or returns false while a live session has that id; the caller then
    // still owns aSession. A session without a start or activity time gets the current time first, so that
    // the expiry never takes it for long idle.
    bool addSession(THostSession& aSession);
    // Closes the modes of the live session with that id and ends it (aRemove false) or frees it (aRemove true).
    void deleteSession(QString aId, bool aRemove);
    // Ends every live session idle for more than aIdleLimitMs at aNowMs; returns how many ended.
    int expireSessions(qint64 aNowMs, qint64 aIdleLimitMs = SessionIdleLimitMs);

    // The pointer may be used only while the caller holds the registry's mutex: its channel frees the mode
    // after taking that mutex (deleteSessionMode below).
    THostSessionMode* getSessionModeById(QString aModeId);
    // Sets `closed` on the mode with that id, found and set under the registry's and its session's mutexes;
    // false when no session lists such a mode.
    bool closeSessionModeById(QString aModeId);
    // A channel takes its mode out of its session through here before it frees the mode.
    void deleteSessionMode(THostSession& aSession, QString aModeId);

    QString getStatusText();
    void clearSessions();
    void setInternetIdSettings(THostOptInternetId& aSettings);

    // The snapshot for the windows: fills the status from the arguments and serialises, all under the mutex,
    // so that concurrent askers never see one another's values.
    bool serializeWithStatus(THostOptInternetId& aSettings, bool aEnabled, bool aConnected, bool aConnecting,
                             const QString& aAgentPwd, QByteArray& aOut);

    QList<THostSession*> sessions;
    THostOptInternetId internetIdOptions;
    bool enabled = false;
    bool connected = false;
    bool connecting = false;
    bool fake_internet_id = false;
    QString agent_pwd;

private:
    THostSession* findSession(const QString& aId, bool aWithDeleted);
};
