// TIpcServer: private local endpoints and the hand-over of accepted descriptors.
#include "ipc_server.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocalSocket>

#include "local_peer.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {
// Where the framework puts an endpoint of that name.
QString endpointPath(const QString& aName)
{
    if (aName.startsWith(QLatin1Char('/')))
        return aName;
    return QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + aName;
}
} // namespace

TIpcServer::TIpcServer(QObject* aParent)
    : QLocalServer(aParent)
{
}

bool TIpcServer::listen(const QString& aName)
{
    // In the shared temporary folder another user may have taken the name first; that endpoint is theirs, and
    // nobody of ours is sent there.
    const QString path = endpointPath(aName);
    struct stat entry;
    if (::lstat(QFile::encodeName(path).constData(), &entry) == 0 && entry.st_uid != ::geteuid()) {
        qDebug().noquote() << QStringLiteral(
                                  "Warning! Local endpoint %1 is held by another user (uid %2); not listening there.")
                                  .arg(path)
                                  .arg(entry.st_uid);
        return false;
    }
    {
        QLocalSocket probe;
        probe.connectToServer(aName);
        // A refused or missing endpoint answers at once; only a live server accepts.
        if (probe.waitForConnected(500))
            return false;
    }
    QLocalServer::removeServer(aName);
    // The socket file is made for this user only; every accepted connection is checked again, since a file's
    // mode is no guarantee against every peer.
    setSocketOptions(QLocalServer::UserAccessOption);
    return QLocalServer::listen(aName);
}

void TIpcServer::incomingConnection(quintptr aSocketDescriptor)
{
    // Every connection this process accepts passes here: one from another user is closed unanswered, before it
    // becomes a link.
    const TLocalPeer peer(static_cast<qintptr>(aSocketDescriptor));
    if (!peer.isThisUser()) {
        qDebug().noquote() << QStringLiteral(
                                  "Warning! Local endpoint %1: a connection from another user (%2) is refused.")
                                  .arg(fullServerName(), peer.describe());
        ::close(static_cast<int>(aSocketDescriptor));
        return;
    }
    emit processNewConnection(aSocketDescriptor);
}
