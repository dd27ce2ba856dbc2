// The session registry: every session of the host service and the Internet-ID status shown to the user.
#include "host_session_manager.h"

#include <QMutexLocker>

#include "tick_count.h"

namespace {
const QString kSessions = QStringLiteral("sessions");
} // namespace

THostSessionManager::THostSessionManager()
{
    fXmlRootName = QStringLiteral("host_session_manager");
}

THostSessionManager::~THostSessionManager()
{
    clearSessions();
}

void THostSessionManager::serializeToNode(QDomElement& aNode)
{
    // Ended sessions stay in sessions, but only live ones go into the snapshot.
    QList<THostSession*> live;
    for (THostSession* session : qAsConst(sessions)) {
        if (!session->isDeleted())
            live.append(session);
    }
    writeRecordList(aNode, kSessions, live);
    writeStringNodeValue(aNode, QStringLiteral("internet_id"), internetIdOptions.internet_id);
    writeBoolNodeValue(aNode, QStringLiteral("enabled"), enabled);
    writeBoolNodeValue(aNode, QStringLiteral("connected"), connected);
    writeBoolNodeValue(aNode, QStringLiteral("connecting"), connecting);
    writeBoolNodeValue(aNode, QStringLiteral("fake_internet_id"), fake_internet_id);
    writeStringNodeValue(aNode, QStringLiteral("agent_pwd"), agent_pwd);
    internetIdOptions.serializeToParentNode(aNode);
}

void THostSessionManager::unSerializeFromNode(QDomElement& aNode)
{
    readRecordList(aNode, kSessions, sessions);
    internetIdOptions.internet_id = readStringNodeValue(aNode, QStringLiteral("internet_id"), QString());
    enabled = readBoolNodeValue(aNode, QStringLiteral("enabled"), false);
    connected = readBoolNodeValue(aNode, QStringLiteral("connected"), false);
    connecting = readBoolNodeValue(aNode, QStringLiteral("connecting"), false);
    fake_internet_id = readBoolNodeValue(aNode, QStringLiteral("fake_internet_id"), false);
    agent_pwd = readStringNodeValue(aNode, QStringLiteral("agent_pwd"), QString());
    internetIdOptions.unSerializeFromParentNode(aNode);
}

THostSession* THostSessionManager::findSession(const QString& aId, bool aWithDeleted)
{
    // Ids match ignoring case; with aWithDeleted false, ended sessions are skipped.
    const QString wanted = aId.toLower();
    for (THostSession* session : qAsConst(sessions)) {
        if ((aWithDeleted || !session->isDeleted()) && session->id.toLower() == wanted)
            return session;
    }
    return nullptr;
}

THostSession* THostSessionManager::getSessionById(QString aId, bool aWithDeleted)
{
    QMutexLocker lock(fMutex);
    return findSession(aId, aWithDeleted);
}

bool THostSessionManager::addSession(THostSession& aSession)
{
    QMutexLocker lock(fMutex);
    // A live session with the same id, in any case, refuses the add; an ended one does not, so an
    // id can be used again after it expires.
    if (findSession(aSession.id, false))
        return false;
    const qint64 now = TTickCount::msecSinceEpoch();
    // Stamps that are already set are kept; only zero ones take the current time.
    if (aSession.started_time == 0)
        aSession.started_time = now;
    if (aSession.lastActivity.load() == 0)
        aSession.lastActivity = now;
    // The manager takes ownership from here: deleteSession with aRemove and clearSessions delete
    // the object.
    sessions.append(&aSession);
    return true;
}

void THostSessionManager::deleteSession(QString aId, bool aRemove)
{
    QMutexLocker lock(fMutex);
    THostSession* session = findSession(aId, false);
    if (!session)
        return;
    session->closeAllModes();
    // Without aRemove the session stays listed and marked ended; with it, the session is freed,
    // and pointers from getSessionById are no longer valid.
    if (!aRemove) {
        session->deleteSession();
        return;
    }
    sessions.removeAll(session);
    delete session;
}

int THostSessionManager::expireSessions(qint64 aNowMs, qint64 aIdleLimitMs)
{
    QMutexLocker lock(fMutex);
    int ended = 0;
    for (THostSession* session : qAsConst(sessions)) {
        // Example with the 180000 ms limit: lastActivity 1000 and now 181000 gives 180000, which
        // is not over the limit, so the session is kept; at 181001 it ends.
        if (session->isDeleted() || aNowMs - session->lastActivity.load() <= aIdleLimitMs)
            continue;
        // Ended sessions stay listed, and later calls skip them through isDeleted.
        session->deleteSession();
        ++ended;
    }
    return ended;
}

THostSessionMode* THostSessionManager::getSessionModeById(QString aModeId)
{
    QMutexLocker lock(fMutex);
    for (THostSession* session : qAsConst(sessions)) {
        if (THostSessionMode* mode = session->getSessionModeById(aModeId))
            return mode;
    }
    return nullptr;
}

bool THostSessionManager::closeSessionModeById(QString aModeId)
{
    QMutexLocker lock(fMutex);
    for (THostSession* session : qAsConst(sessions)) {
        QMutexLocker sessionLock(session->mutex());
        if (THostSessionMode* mode = session->getSessionModeById(aModeId)) {
            // Setting the flag runs the mode's close callback while both the manager's and the
            // session's locks are held.
            mode->closed = true;
            return true;
        }
    }
    return false;
}

void THostSessionManager::deleteSessionMode(THostSession& aSession, QString aModeId)
{
    QMutexLocker lock(fMutex);
    aSession.deleteSessionMode(aModeId);
}

QString THostSessionManager::getStatusText()
{
    QMutexLocker lock(fMutex);
    QString text;
    // Example: enabled false with an empty internet_id gives "Not configured"; enabled with
    // connected false and connecting true gives "Connecting...".
    if (!enabled)
        text = internetIdOptions.internet_id.isEmpty() ? tr("Not configured") : tr("Turned off");
    else if (connected)
        text = tr("Ready for connection");
    else if (connecting)
        text = tr("Connecting...");
    else
        text = tr("Connection not available");
    // A fake ID overrides every state chosen above.
    if (fake_internet_id)
        text = tr("Connection not available");
    return text;
}

void THostSessionManager::clearSessions()
{
    QMutexLocker lock(fMutex);
    qDeleteAll(sessions);
    sessions.clear();
}

void THostSessionManager::setInternetIdSettings(THostOptInternetId& aSettings)
{
    QMutexLocker lock(fMutex);
    internetIdOptions.assign(aSettings);
}

bool THostSessionManager::serializeWithStatus(THostOptInternetId& aSettings, bool aEnabled, bool aConnected,
                                              bool aConnecting, const QString& aAgentPwd, QByteArray& aOut)
{
    QMutexLocker lock(fMutex);
    // setInternetIdSettings locks fMutex again while it is held here, so this call relies on that
    // mutex allowing recursive locking.
    setInternetIdSettings(aSettings);
    enabled = aEnabled;
    connected = aConnected;
    connecting = aConnecting;
    agent_pwd = aAgentPwd;
    // The status fields keep these values after the call; the output is made from them and the
    // copied settings under one lock.
    return serialize(aOut);
}
