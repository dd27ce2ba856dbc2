// TIpcServer: private local endpoints and the hand-over of accepted descriptors.
#include "ipc_server.h"

#include <QFile>
#include <QLocalSocket>

#include "local_endpoint.h"
#include "local_peer.h"

#include <sys/stat.h>
#include <unistd.h>

TIpcServer::TIpcServer(QObject* aParent)
    : QLocalServer(aParent)
{
}

bool TIpcServer::listen(const QString& aName)
{
    const QString path = TLocalEndpoint::path(aName);
    if (path.isEmpty())
        return false;
    // Nobody else can make a name in this user's folder; a name given as a path elsewhere may be taken by another
    // user, and then that endpoint is theirs and nobody of ours is sent there.
    struct stat entry;
    if (::lstat(QFile::encodeName(path).constData(), &entry) == 0 && entry.st_uid != ::geteuid()) {
        TLocalLinkWarnings::write(
            QStringLiteral("held|%1|%2").arg(path).arg(entry.st_uid),
            QStringLiteral("Warning! Local endpoint %1 is held by another user (uid %2); not listening there.")
                .arg(path)
                .arg(entry.st_uid));
        return false;
    }
    {
        QLocalSocket probe;
        probe.connectToServer(path);
        // A refused or missing endpoint answers at once; only a live server accepts.
        if (probe.waitForConnected(500))
            return false;
    }
    QLocalServer::removeServer(path);
    // The socket file is made for this user only; every accepted connection is checked again, since a file's
    // mode is no guarantee against every peer.
    setSocketOptions(QLocalServer::UserAccessOption);
    return QLocalServer::listen(path);
}

void TIpcServer::incomingConnection(quintptr aSocketDescriptor)
{
    // Every connection this process accepts passes here: one from another user is closed unanswered, before it
    // becomes a link.
    const TLocalPeer peer(static_cast<qintptr>(aSocketDescriptor));
    if (!peer.isThisUser()) {
        TLocalLinkWarnings::write(QStringLiteral("refused|%1|%2").arg(fullServerName(), peer.userKey()),
                                  QStringLiteral("Warning! Local endpoint %1: a connection from another user (%2) "
                                                 "is refused.")
                                      .arg(fullServerName(), peer.describe()));
        ::close(static_cast<int>(aSocketDescriptor));
        return;
    }
    emit processNewConnection(aSocketDescriptor);
}
