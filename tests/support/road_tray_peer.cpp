// A stand-in for the tray process: the tray end of the tray link, and a child-process mode that relays it.
#include "road_tray_peer.h"

#include "ipc_channel.h"
#include "ipc_manager.h"
#include "ipc_server.h"
#include "local_endpoint.h"
#include "my_message.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

namespace qovtest {

// Name of the environment variable that runStandInTray reads to find the TrayPeer endpoint it
// relays to; the test sets it before launching the host.
const char* const StandInTrayPeerVariable = "QOV_ROAD_TRAY_PEER";

TrayPeer::TrayPeer(const QString& aEndpoint)
    : fEndpoint(aEndpoint)
    , fServer(std::make_unique<TIpcServer>())
    , fManager(std::make_unique<TIpcManager>())
{
    // Both connections are direct, so a message from a channel is decoded and handed to received
    // on the thread that emitted it. That is why received and takeMessage share fLock.
    connect(fManager.get(), &TIpcManager::process, fManager.get(), &TIpcManager::defProcessXmlMsgServer,
            Qt::DirectConnection);
    connect(fManager.get(), &TIpcManager::processXmlMsg, this, &TrayPeer::received, Qt::DirectConnection);
    connect(fServer.get(), &TIpcServer::processNewConnection, this, &TrayPeer::accept);
    // Clears a socket file left at the path by an earlier run, so that listen can bind the name
    // again.
    QLocalServer::removeServer(TLocalEndpoint::path(fEndpoint));
    fServer->listen(fEndpoint);
}

// Order matters: stop accepting, close every channel through the manager and wait, then wait for
// and delete each channel. The list is copied under the lock so the waits run without holding
// fLock, which received may still need on a channel thread.
TrayPeer::~TrayPeer()
{
    fServer->close();
    fManager->closeAllChannelsAndWait();
    QList<TIpcChannel*> channels;
    {
        QMutexLocker lock(&fLock);
        channels = fChannels;
    }
    // fChannels is never pruned, including on disconnect, so every channel accept created is
    // waited for and deleted exactly once here.
    for (TIpcChannel* channel : channels) {
        channel->wait();
        delete channel;
    }
}

bool TrayPeer::isListening() const
{
    return fServer->isListening();
}

int TrayPeer::linkCount()
{
    return fManager->getActiveChannelCount();
}

void TrayPeer::send(TMyMessage& aMessage)
{
    fManager->sendMsg(&aMessage);
}

// Scans in arrival order and removes the first match, so repeated calls with one code return
// successive messages. The loop body always runs once, so a timeout of 0 still checks what has
// already arrived. Each pass turns this thread's events, which include new connections, for up to
// 20 ms and then sleeps 20 ms.
bool TrayPeer::takeMessage(int aCode, TMyMessage& aMessage, int aTimeout)
{
    const QDeadlineTimer deadline(aTimeout);
    do {
        {
            QMutexLocker lock(&fLock);
            for (int i = 0; i < fReceived.size(); ++i) {
                if (fReceived.at(i).first == aCode) {
                    aMessage.unSerialize(fReceived.takeAt(i).second);
                    return true;
                }
            }
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    } while (!deadline.hasExpired());
    return false;
}

int TrayPeer::receivedCount()
{
    QMutexLocker lock(&fLock);
    return fReceived.size();
}

void TrayPeer::accept(quintptr aDescriptor)
{
    // The channel has no parent. It is owned through fChannels and freed only by the destructor.
    auto* channel = new TIpcChannel(static_cast<qintptr>(aDescriptor), QString(), nullptr);
    connect(channel, &TIpcChannel::disconnectEvent, this, &TrayPeer::disconnected, Qt::DirectConnection);
    connect(channel, &TIpcChannel::process, fManager.get(), &TIpcManager::process, Qt::DirectConnection);
    {
        // Recorded before addChannel, so the destructor also frees a channel that the manager
        // refused and that was never started.
        QMutexLocker lock(&fLock);
        fChannels.append(channel);
    }
    if (fManager->addChannel(channel))
        channel->start();
}

void TrayPeer::disconnected(TIpcChannel& aChannel)
{
    // Only detaches the channel from the manager; the object itself stays alive until the
    // destructor.
    fManager->removeChannel(&aChannel);
}

// Runs on the channel's thread through the direct connection, so the append happens under fLock.
void TrayPeer::received(TIpcChannel&, int aCode, QByteArray& aData)
{
    QMutexLocker lock(&fLock);
    fReceived.append({aCode, aData});
}

// argv[0] is skipped, and only an exact "-tray" argument counts.
bool isStandInTrayCall(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "-tray") == 0)
            return true;
    }
    return false;
}

int runStandInTray(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString key;
    const QStringList arguments = QCoreApplication::arguments();
    // indexOf gives -1 when "-ipc" is absent, so keyAt is 0 and is rejected. When "-ipc" is the
    // last argument, keyAt equals the size and is also rejected.
    const int keyAt = arguments.indexOf(QStringLiteral("-ipc")) + 1;
    if (keyAt > 0 && keyAt < arguments.size())
        key = arguments.at(keyAt);
    const QString peerName = QString::fromLocal8Bit(qgetenv(StandInTrayPeerVariable));

    QLocalServer server;
    const QString endpoint = TLocalEndpoint::path(QStringLiteral("qov_ipc_") + key);
    QLocalServer::removeServer(endpoint);
    // Exits with 1 when the key or the peer variable is missing, or when the endpoint cannot be
    // served.
    if (key.isEmpty() || peerName.isEmpty() || !server.listen(endpoint))
        return 1;
    // A stand-in that nobody ends goes by itself.
    QTimer::singleShot(120000, &app, &QCoreApplication::quit);

    QLocalSocket* hostSide = nullptr;
    QLocalSocket testSide;
    // Only the first connection is relayed; later ones stay pending and unused.
    QObject::connect(&server, &QLocalServer::newConnection, [&] {
        if (hostSide)
            return;
        hostSide = server.nextPendingConnection();
        // Blocks for up to 5 s connecting to the test's TrayPeer. On failure the child quits
        // without relaying anything.
        testSide.connectToServer(TLocalEndpoint::path(peerName));
        if (!testSide.waitForConnected(5000)) {
            app.quit();
            return;
        }
        // The lambdas capture by reference. server, testSide and hostSide live on this stack frame
        // until app.exec returns, so the captures stay valid.
        const auto relay = [](QLocalSocket* aFrom, QLocalSocket* aTo) { aTo->write(aFrom->readAll()); };
        QObject::connect(hostSide, &QLocalSocket::readyRead, [&] { relay(hostSide, &testSide); });
        QObject::connect(&testSide, &QLocalSocket::readyRead, [&] { relay(&testSide, hostSide); });
        QObject::connect(hostSide, &QLocalSocket::disconnected, &app, &QCoreApplication::quit);
        QObject::connect(&testSide, &QLocalSocket::disconnected, &app, &QCoreApplication::quit);
        // Forwards any bytes the host sent before the readyRead connection existed.
        relay(hostSide, &testSide);
    });
    return app.exec();
}

} // namespace qovtest
