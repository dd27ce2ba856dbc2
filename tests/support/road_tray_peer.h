// A stand-in for the tray process: the tray end of the tray link, and a child-process mode that relays it.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QString>

#include <memory>

class TIpcChannel;
class TIpcManager;
class TIpcServer;
class TMyMessage;

namespace qovtest {

// The tray side of the tray link on the test's side: it serves aEndpoint, answers the hello and
// collects the messages that the host sends; messages go back through the same link.
class TrayPeer : public QObject
{
    Q_OBJECT
public:
    explicit TrayPeer(const QString& aEndpoint);
    ~TrayPeer() override;

    bool isListening() const;
    QString endpoint() const { return fEndpoint; }
    int linkCount();
    void send(TMyMessage& aMessage);
    // Takes the first received message of aCode into aMessage, waiting at most aTimeout ms.
    bool takeMessage(int aCode, TMyMessage& aMessage, int aTimeout);
    int receivedCount();

private:
    void accept(quintptr aDescriptor);
    void disconnected(TIpcChannel& aChannel);
    void received(TIpcChannel& aChannel, int aCode, QByteArray& aData);

    QString fEndpoint;
    std::unique_ptr<TIpcServer> fServer;
    std::unique_ptr<TIpcManager> fManager;
    QMutex fLock;
    QList<TIpcChannel*> fChannels;
    QList<QPair<int, QByteArray>> fReceived;
};

// The environment variable that names the test's TrayPeer endpoint for a stand-in tray child.
extern const char* const StandInTrayPeerVariable;

// True when the command line is that of a tray process ("-tray").
bool isStandInTrayCall(int argc, char** argv);
// The stand-in tray child: serves "qov_ipc_" + the "-ipc" key and relays every byte of the link
// to and from the endpoint named by StandInTrayPeerVariable; ends when either side closes.
int runStandInTray(int argc, char** argv);

} // namespace qovtest
