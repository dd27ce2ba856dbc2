// TIpcServer: private local endpoints and the hand-over of accepted descriptors.
#include "ipc_server.h"

#include <QLocalSocket>

TIpcServer::TIpcServer(QObject* aParent)
    : QLocalServer(aParent)
{
}

bool TIpcServer::listen(const QString& aName)
{
    {
        QLocalSocket probe;
        probe.connectToServer(aName);
        // A refused or missing endpoint answers at once; only a live server accepts.
        if (probe.waitForConnected(500))
            return false;
    }
    QLocalServer::removeServer(aName);
    setSocketOptions(QLocalServer::UserAccessOption);
    return QLocalServer::listen(aName);
}

void TIpcServer::incomingConnection(quintptr aSocketDescriptor)
{
    emit processNewConnection(aSocketDescriptor);
}
