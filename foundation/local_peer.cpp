// TLocalPeer: the peer credentials of a local socket.
#include "local_peer.h"

#include <sys/socket.h>
#include <unistd.h>

TLocalPeer::TLocalPeer(qintptr aDescriptor)
{
    ucred credentials {};
    socklen_t size = sizeof credentials;
    // A negative descriptor, a failed call or an answer of the wrong size leaves the peer unknown,
    // with uid and pid still 0.
    if (aDescriptor < 0
        || ::getsockopt(static_cast<int>(aDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0
        || size != sizeof credentials)
        return;
    fKnown = true;
    fUid = credentials.uid;
    fPid = credentials.pid;
}

bool TLocalPeer::isThisUser() const
{
    // Checks fKnown first, because an unknown peer's uid stays 0. Compares against this process's
    // effective uid, not its real one.
    return fKnown && fUid == ::geteuid();
}

QString TLocalPeer::describe() const
{
    if (!fKnown)
        return QStringLiteral("unknown user");
    return QStringLiteral("uid %1, pid %2").arg(fUid).arg(fPid);
}

QString TLocalPeer::userKey() const
{
    return fKnown ? QString::number(fUid) : QStringLiteral("unknown");
}
