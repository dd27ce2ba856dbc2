// The listening side of local links: hands out the descriptors of accepted connections.
#pragma once

#include <QLocalServer>

class TIpcServer : public QLocalServer
{
    Q_OBJECT
public:
    explicit TIpcServer(QObject* aParent = nullptr);

    // Listens under aName, reachable by this user only. A file left by a dead server is removed first; a name
    // that a live server answers on is refused.
    bool listen(const QString& aName);

signals:
    void processNewConnection(quintptr aSocketDescriptor);

protected:
    void incomingConnection(quintptr aSocketDescriptor) override;
};
