// The viewer TCP listener: every accepted connection runs on a connection thread of its own.
#pragma once

#include <QMutex>
#include <QSet>
#include <QTcpServer>

class TMySocketBase;
class TTcpServerThread;

class TTcpServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit TTcpServer(QObject* aParent = nullptr);
    // Stops listening, ends every running connection and awaits its thread.
    ~TTcpServer() override;

    // Stops listening, ends every running connection and waits, at most aTimeout ms in all, for their
    // threads; true when every one has finished. A thread that is still running stays tracked.
    bool stopConnections(int aTimeout);
    int connectionCount() const;

signals:
    void process(TMySocketBase& aSocket);

protected:
    void incomingConnection(qintptr aSocketDescriptor) override;

private:
    friend class TTcpServerThread;
    void forgetConnection(TTcpServerThread* aThread);

    mutable QMutex fThreadsLock;
    QSet<TTcpServerThread*> fThreads;
    bool fStopping = false;
};
