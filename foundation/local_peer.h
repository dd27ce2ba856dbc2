// Who runs the other end of a connected local socket, told by the kernel rather than by anything the peer says.
#pragma once

#include <QString>
#include <QtGlobal>

#include <sys/types.h>

// The credentials the kernel recorded for the other end of a local stream socket: for a socket that connected,
// the process that listened; for an accepted one, the process that connected.
class TLocalPeer
{
public:
    // Reads the other end of aDescriptor; an unknown peer (the call failed) is never this user.
    explicit TLocalPeer(qintptr aDescriptor);

    bool isKnown() const { return fKnown; }
    // The other end runs under this process's own user.
    bool isThisUser() const;
    uid_t uid() const { return fUid; }
    pid_t pid() const { return fPid; }
    // "uid N, pid M", or "unknown user" when the kernel could not tell.
    QString describe() const;
    // Tells users apart, not processes: the uid, or "unknown".
    QString userKey() const;

private:
    bool fKnown = false;
    uid_t fUid = 0;
    pid_t fPid = 0;
};
