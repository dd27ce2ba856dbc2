// The listening side of local links: hands out the descriptors of accepted connections.
#pragma once

#include <QLocalServer>

// Hands out only connections made by this process's user; others are closed at once and logged once per user.
class TIpcServer : public QLocalServer
{
    Q_OBJECT
public:
    explicit TIpcServer(QObject* aParent = nullptr);

    // Listens under aName in this user's private folder (TLocalEndpoint), reachable by this user only; false when
    // that folder is refused. A file left by a dead server is removed first; a name that a live server answers
    // on, or that another user holds, is refused.
    bool listen(const QString& aName);
    using QLocalServer::listen; // adopting a listening descriptor stays as it is

signals:
    void processNewConnection(quintptr aSocketDescriptor);

protected:
    void incomingConnection(quintptr aSocketDescriptor) override;
};
