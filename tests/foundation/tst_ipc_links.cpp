// Local links end to end: channels and managers wired as their owners wire them, over real local sockets.
#include <QtTest>

#include "ipc_channel.h"
#include "ipc_manager.h"
#include "ipc_server.h"
#include "ipc_socket.h"
#include "my_message.h"
#include "sockets_peer.h"

using qovtest::SocketsPeer;

namespace {
// One `processXmlMsg` call, copied while the owner's mutex is held.
struct Received
{
    TIpcChannel* channel;
    int code;
    QByteArray data;
};

// An owner of a manager, wired the way modules and windows wire theirs; handlers run on channel threads.
class LinkOwner : public QObject
{
public:
    // Routes the manager's `process` signal to the server or client default handler, chosen by
    // `aServer`. Direct connections run every handler on the emitting channel thread, not the test
    // thread.
    explicit LinkOwner(bool aServer)
    {
        connect(&fManager, &TIpcManager::process, &fManager,
                aServer ? &TIpcManager::defProcessXmlMsgServer : &TIpcManager::defProcessXmlMsgClient,
                Qt::DirectConnection);
        connect(&fManager, &TIpcManager::processXmlMsg, this,
                [this](TIpcChannel& aChannel, int aCode, QByteArray& aData) {
                    // Channel threads append while the test thread reads `received()`, so both
                    // sides take `fMutex`.
                    QMutexLocker lock(&fMutex);
                    fReceived.append({ &aChannel, aCode, aData });
                    if (fOnMessage)
                        fOnMessage(aChannel, aCode, aData);
                },
                Qt::DirectConnection);
    }

    // Channels are closed through the manager first, then each thread is waited for before it is
    // deleted, because destroying a `QThread` that is still running aborts.
    ~LinkOwner() override
    {
        fManager.closeAllChannelsAndWait();
        for (TIpcChannel* channel : qAsConst(fChannels)) {
            channel->wait();
            delete channel;
        }
    }

    // Tests pass -1 and an endpoint name for a connecting side, and an accepted descriptor with an
    // empty name for a served side. Every signal is connected before `start()`, so no early event
    // is missed.
    TIpcChannel* open(qintptr aDescriptor, const QString& aName)
    {
        auto* channel = new TIpcChannel(aDescriptor, aName);
        connect(channel, &TIpcChannel::disconnectEvent, this,
                [this](TIpcChannel& aChannel) {
                    // The channel leaves the manager's list but stays in `fChannels`, which frees
                    // it in the destructor.
                    fManager.removeChannel(&aChannel);
                    ++fDisconnected;
                },
                Qt::DirectConnection);
        // This counter is connected ahead of the forward to the manager. The tests expect it to
        // count one call per link once the link is up, not one per message.
        connect(channel, &TIpcChannel::process, this, [this](TIpcChannel&) { ++fProcessed; }, Qt::DirectConnection);
        connect(channel, &TIpcChannel::process, &fManager, &TIpcManager::process, Qt::DirectConnection);
        fManager.addChannel(channel);
        fChannels.append(channel);
        channel->start();
        return channel;
    }

    // Accepts every connection to aName as a channel of this owner.
    bool serve(const QString& aName)
    {
        // Connected before `listen`, so even the first accepted descriptor becomes a served
        // channel of this owner.
        connect(&fServer, &TIpcServer::processNewConnection, this,
                [this](quintptr aDescriptor) { open(qintptr(aDescriptor), QString()); });
        return fServer.listen(aName);
    }

    // Returns a copy, so callers can iterate without holding the lock.
    QList<Received> received()
    {
        QMutexLocker lock(&fMutex);
        return fReceived;
    }

    TIpcManager fManager;
    TIpcServer fServer;
    QList<TIpcChannel*> fChannels;
    std::atomic<int> fProcessed { 0 };
    std::atomic<int> fDisconnected { 0 };
    std::function<void(TIpcChannel&, int, QByteArray&)> fOnMessage;

private:
    QMutex fMutex;
    QList<Received> fReceived;
};

void fill(TMyMessage& aMsg, int aCode, const QString& aText)
{
    aMsg.code = aCode;
    aMsg.string_param = aText;
    // This value needs more than 32 bits, so the comparison checks the full 64-bit field. The data
    // holds a zero byte and 0xff.
    aMsg.int_param = 1234567890123;
    aMsg.data = QByteArray("\x00\x01\xff", 3);
}

// A handshake word: four bytes, most significant first. Both sides answer with `hello(1)`.
QByteArray hello(quint32 aValue)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(aValue, bytes.data());
    return bytes;
}
} // namespace

class TestIpcLinks : public QObject
{
    Q_OBJECT
private slots:
    void messagesBothWaysInOrder();
    void broadcastReachesEveryLink();
    void clientToUnservedName();
    void clientRefusesWrongHello();
    void serverAnswersHelloThenRefuses();
    void channelListRules();
    void closeAllEndsLiveLinks();
};

void TestIpcLinks::messagesBothWaysInOrder()
{
    const QString name = qovtest::uniqueEndpoint("qov_test_ipc_");
    LinkOwner server(true);
    QVERIFY(server.serve(name));
    // The server answers every request on the link it came on.
    server.fOnMessage = [](TIpcChannel& aChannel, int aCode, QByteArray&) {
        TMyMessage answer;
        fill(answer, aCode + 1000, "answer");
        aChannel.sendMsg(&answer);
    };
    LinkOwner client(false);
    TIpcChannel* link = client.open(-1, name);
    // Queued before the link is up: sent in the first round after the hello, in the order queued.
    for (int i = 0; i < 30; ++i) {
        TMyMessage msg;
        fill(msg, i, QString("request %1").arg(i));
        link->sendMsg(&msg);
    }
    QTRY_COMPARE_WITH_TIMEOUT(server.received().size(), 30, 10000);
    const auto requests = server.received();
    for (int i = 0; i < 30; ++i) {
        QCOMPARE(requests.at(i).code, i);
        TMyMessage parsed;
        QVERIFY(parsed.unSerialize(requests.at(i).data));
        QCOMPARE(parsed.code, i);
        QCOMPARE(parsed.string_param, QString("request %1").arg(i));
        QCOMPARE(parsed.int_param, 1234567890123);
        QCOMPARE(parsed.data, QByteArray("\x00\x01\xff", 3));
    }
    QTRY_COMPARE_WITH_TIMEOUT(client.received().size(), 30, 10000);
    const auto answers = client.received();
    for (int i = 0; i < 30; ++i)
        QCOMPARE(answers.at(i).code, i + 1000);
    // Thirty answers arrive, yet `process` was emitted once for the whole link.
    QCOMPARE(client.fProcessed.load(), 1);
    QCOMPARE(server.fManager.getActiveChannelCount(), 1);
}

void TestIpcLinks::broadcastReachesEveryLink()
{
    const QString name = qovtest::uniqueEndpoint("qov_test_ipc_");
    LinkOwner server(true);
    QVERIFY(server.serve(name));
    LinkOwner first(false), second(false);
    first.open(-1, name);
    second.open(-1, name);
    // Both links must be in the manager and past the hello before the broadcast; otherwise a late
    // link would miss it.
    QTRY_COMPARE_WITH_TIMEOUT(server.fManager.getActiveChannelCount(), 2, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(server.fProcessed.load(), 2, 5000);
    TMyMessage msg;
        fill(msg, 10, "quit");
    // The manager sends to every channel in its list.
    server.fManager.sendMsg(&msg);
    QTRY_COMPARE_WITH_TIMEOUT(first.received().size(), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(second.received().size(), 1, 5000);
    QCOMPARE(first.received().at(0).code, 10);
}

void TestIpcLinks::clientToUnservedName()
{
    LinkOwner client(false);
    QElapsedTimer timer;
    timer.start();
    client.open(-1, qovtest::uniqueEndpoint("qov_test_nobody_"));
    QTRY_COMPARE_WITH_TIMEOUT(client.fDisconnected.load(), 1, 5000);
    // With nobody serving the name, the link must end quickly rather than retry until a long
    // time-out.
    QVERIFY(timer.elapsed() < 2500);
    QCOMPARE(client.fProcessed.load(), 0);
    QCOMPARE(client.fManager.getActiveChannelCount(), 0);
}

void TestIpcLinks::clientRefusesWrongHello()
{
    const QString name = qovtest::uniqueEndpoint("qov_test_ipc_");
    SocketsPeer peer;
    QVERIFY(peer.listenLocal(name));
    LinkOwner client(false);
    client.open(-1, name);
    QVERIFY(peer.waitConnected(5000));
    // The client expects a different hello word, so it sends `hello(1)` and then drops the link.
    peer.write(hello(2));
    QTRY_COMPARE_WITH_TIMEOUT(peer.received(), hello(1), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(client.fDisconnected.load(), 1, 2000); // right after the hello, no time-out
    QVERIFY(client.received().isEmpty());
}

void TestIpcLinks::serverAnswersHelloThenRefuses()
{
    const QString name = qovtest::uniqueEndpoint("qov_test_ipc_");
    LinkOwner server(true);
    QVERIFY(server.serve(name));
    SocketsPeer peer;
    peer.connectLocal(name);
    QTRY_VERIFY_WITH_TIMEOUT(peer.waitConnected(0), 5000);
    // An unexpected hello still gets the server's `hello(1)` answer before the server drops the
    // link and removes it from its manager.
    peer.write(hello(7));
    QTRY_COMPARE_WITH_TIMEOUT(peer.received(), hello(1), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(server.fDisconnected.load(), 1, 2000);
    QCOMPARE(server.fManager.getActiveChannelCount(), 0);
}

void TestIpcLinks::channelListRules()
{
    // The channel is never started; only the manager's list rules are exercised.
    TIpcManager manager;
    TIpcChannel channel(-1, "unused");
    QVERIFY(!manager.addChannel(nullptr));
    QVERIFY(manager.addChannel(&channel));
    QVERIFY(!manager.addChannel(&channel));
    QCOMPARE(manager.getActiveChannelCount(), 1);
    QVERIFY(manager.removeChannel(&channel));
    QVERIFY(!manager.removeChannel(&channel));
    QVERIFY(!manager.removeChannel(nullptr));
    manager.closeAllChannelsAndWait();
    // After `closeAllChannelsAndWait`, the manager refuses new channels, even ones it has never
    // held.
    QVERIFY(!manager.addChannel(&channel)); // closing has begun
    QCOMPARE(manager.getActiveChannelCount(), 0);
}

void TestIpcLinks::closeAllEndsLiveLinks()
{
    const QString name = qovtest::uniqueEndpoint("qov_test_ipc_");
    LinkOwner server(true);
    QVERIFY(server.serve(name));
    LinkOwner client(false);
    TIpcChannel* link = client.open(-1, name);
    QTRY_COMPARE_WITH_TIMEOUT(client.fProcessed.load(), 1, 5000);
    QElapsedTimer timer;
    timer.start();
    // Closing a live link must not wait out a time-out.
    client.fManager.closeAllChannelsAndWait();
    QVERIFY(timer.elapsed() < 2000);
    QVERIFY(link->wait(5000));
    QCOMPARE(client.fDisconnected.load(), 1);
    // A message queued on an ended link is never sent.
    TMyMessage late;
        fill(late, 5, "late");
    link->sendMsg(&late);
    QCOMPARE(server.received().size(), 0);
}

QTEST_GUILESS_MAIN(TestIpcLinks)
#include "tst_ipc_links.moc"
