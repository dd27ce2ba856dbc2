// One logged-on viewer (a session) and the screen channels it runs (its modes).
#include "host_session.h"

#include <QMutexLocker>

#include "tick_count.h"

namespace {
const QString kModes = QStringLiteral("modes");
} // namespace

TModeClosedFlag& TModeClosedFlag::operator=(bool aClosed)
{
    // The flag is stored before the callback runs, so a callback that calls load() already sees
    // true.
    fClosed = aClosed;
    // Only true calls the callback; setting false clears the flag without telling anyone.
    if (aClosed) {
        QMutexLocker lock(&fOnCloseLock);
        // The callback runs under fOnCloseLock, so it must not call setOnClose on this same flag,
        // and a concurrent setOnClose waits until it returns.
        if (fOnClose)
            fOnClose();
    }
    return *this;
}

void TModeClosedFlag::setOnClose(std::function<void()> aOnClose)
{
    QMutexLocker lock(&fOnCloseLock);
    // Once this returns, no later close can run the previous callback, since any close in progress
    // holds the lock until its callback has finished.
    fOnClose = std::move(aOnClose);
}

// ---------------------------------------------------------------------------------------------------------------

THostSessionMode::THostSessionMode()
    : started_mark(TTickCount::msecSinceEpoch())
{
    fXmlRootName = QStringLiteral("host_session_mode");
}

THostSessionMode::~THostSessionMode() = default;

void THostSessionMode::serializeToNode(QDomElement& aNode)
{
    TMyXmlBaseWithId::serializeToNode(aNode);
    writeInt32NodeValue(aNode, QStringLiteral("mode"), mode);
    writeInt64NodeValue(aNode, QStringLiteral("started_mark"), started_mark);
    // The flag is written through load(); reading it back assigns through operator=, so a stored
    // true runs whatever callback this object has set.
    writeBoolNodeValue(aNode, QStringLiteral("closed"), closed.load());
}

void THostSessionMode::unSerializeFromNode(QDomElement& aNode)
{
    TMyXmlBaseWithId::unSerializeFromNode(aNode);
    mode = readInt32NodeValue(aNode, QStringLiteral("mode"), 0);
    started_mark = readInt64NodeValue(aNode, QStringLiteral("started_mark"), 0);
    closed = readBoolNodeValue(aNode, QStringLiteral("closed"), false);
}

// ---------------------------------------------------------------------------------------------------------------

THostSession::THostSession()
{
    fXmlRootName = QStringLiteral("host_session");
}

THostSession::~THostSession()
{
    closeAllModes();
}

void THostSession::serializeToNode(QDomElement& aNode)
{
    TMyXmlBaseWithId::serializeToNode(aNode);
    peerVersion.serializeToParentNode(aNode);
    writeStringNodeValue(aNode, QStringLiteral("ip"), ip);
    writeBoolNodeValue(aNode, QStringLiteral("is_direct_connection"), is_direct_connection);
    writeInt64NodeValue(aNode, QStringLiteral("started_time"), started_time);
    writeRecordList(aNode, kModes, modes);
}

void THostSession::unSerializeFromNode(QDomElement& aNode)
{
    // Registered modes belong to their channels: only the ones an earlier read created are freed.
    modes.clear();
    // The modes list no longer points at them, so the modes made by the previous read can be freed
    // here without leaving dangling entries.
    fReadModes.clear();
    TMyXmlBaseWithId::unSerializeFromNode(aNode);
    peerVersion.unSerializeFromParentNode(aNode);
    ip = readStringNodeValue(aNode, QStringLiteral("ip"), QString());
    is_direct_connection = readBoolNodeValue(aNode, QStringLiteral("is_direct_connection"), false);
    started_time = readInt64NodeValue(aNode, QStringLiteral("started_time"), 0);
    readRecordList(aNode, kModes, modes);
    // Each mode read here is adopted by fReadModes, so it is freed by the next read or with the
    // session, while registered modes never are.
    for (THostSessionMode* mode : qAsConst(modes))
        fReadModes.emplace_back(mode);
}

void THostSession::deleteSession()
{
    // The modes are closed before deletedTime is set, so isDeleted turns true only after every
    // mode has been asked to end.
    closeAllModes();
    deletedTime = TTickCount::msecSinceEpoch();
}

void THostSession::closeAllModes()
{
    QMutexLocker lock(fMutex);
    // Each flag set to true runs its owner's close callback on this thread while fMutex is held.
    for (THostSessionMode* mode : qAsConst(modes))
        mode->closed = true;
}

void THostSession::addSessionMode(THostSessionMode& aMode)
{
    QMutexLocker lock(fMutex);
    // The duplicate check compares pointers: a different object with the same id is still
    // appended.
    if (!modes.contains(&aMode))
        modes.append(&aMode);
}

void THostSession::deleteSessionMode(QString aId)
{
    QMutexLocker lock(fMutex);
    // The id must match exactly, unlike getSessionModeById, which ignores case: a mode "Ab" is
    // found by "ab" but removed only by "Ab".
    modes.erase(std::remove_if(modes.begin(), modes.end(),
                               [&aId](THostSessionMode* aMode) { return aMode->id == aId; }),
                modes.end());
}

THostSessionMode* THostSession::getSessionModeById(QString aId)
{
    QMutexLocker lock(fMutex);
    const QString wanted = aId.toLower();
    for (THostSessionMode* mode : qAsConst(modes)) {
        if (mode->id.toLower() == wanted)
            return mode;
    }
    return nullptr;
}

void THostSession::clearModes()
{
    QMutexLocker lock(fMutex);
    // Only the pointers are dropped; unlike closeAllModes, no closed flag is set, so no owner is
    // told.
    modes.clear();
}
