// The 30000 ms silence rule of framed links, with every case watched side by side in one wait.
#include <QtTest>

#include "ipc_channel.h"
#include "ipc_manager.h"
#include "msg_transport_thread.h"
#include "my_socket_base.h"
#include "sockets_peer.h"

using qovtest::SocketsPeer;

class TestLinkSilence : public QObject
{
    Q_OBJECT
private slots:
    void silenceEndsOnlySilentLinks();
};

void TestLinkSilence::silenceEndsOnlySilentLinks()
{
    // 1. A peer that sends nothing at all, not even keep-alives: error 30 after 30 s.
    SocketsPeer silentPeer;
    auto silentSocket = qovtest::openSocket("tcp", silentPeer);
    QVERIFY(silentSocket);
    TMsgTransportThread silent(*silentSocket, 0);

    // 2. Two idle transports facing each other keep the link alive with keep-alives alone.
    auto idlePair = qovtest::openSocketPair("local");
    QVERIFY(idlePair);
    TMsgTransportThread idleA(*idlePair.client, 0), idleB(*idlePair.server, 0);

    // 3. A local link whose peer process went away after the hello: the channel ends by the same silence.
    const QString name = qovtest::uniqueEndpoint("qov_test_silence_");
    SocketsPeer gonePeer;
    QVERIFY(gonePeer.listenLocal(name));
    TIpcManager manager;
    connect(&manager, &TIpcManager::process, &manager, &TIpcManager::defProcessXmlMsgClient, Qt::DirectConnection);
    TIpcChannel channel(-1, name);
    std::atomic<bool> linkEnded { false };
    connect(&channel, &TIpcChannel::process, &manager, &TIpcManager::process, Qt::DirectConnection);
    connect(&channel, &TIpcChannel::disconnectEvent, this,
            [&](TIpcChannel& aChannel) {
                manager.removeChannel(&aChannel);
                linkEnded = true;
            },
            Qt::DirectConnection);
    QVERIFY(manager.addChannel(&channel));

    // 4. A busy peer whose records the owner leaves unread for the whole time: holding back is not silence.
    SocketsPeer busyPeer;
    auto busySocket = qovtest::openSocket("local", busyPeer);
    QVERIFY(busySocket);
    TMsgTransportThread busy(*busySocket, 0);
    QByteArray record(4 * 1024 * 1024, 'b');
    QByteArray batch;
    TMsgTransportThread::writeMessage(4, &record, batch);
    const QByteArray payload = qCompress(batch, 9).mid(4);
    QByteArray frame(8, '\0');
    qToBigEndian<qint64>(payload.size(), frame.data());

    QElapsedTimer timer;
    timer.start();
    busy.start();
    QVERIFY(busy.waitForInit());
    busyPeer.startFlood(frame + payload);
    silent.start();
    idleA.start();
    idleB.start();
    channel.start();
    QVERIFY(silent.waitForInit() && idleA.waitForInit() && idleB.waitForInit());
    QVERIFY(gonePeer.waitConnected(5000));
    QByteArray hello(4, '\0');
    hello[3] = 1;
    gonePeer.write(hello);
    gonePeer.close();

    QVERIFY(silent.wait(40000));
    const qint64 silentEnd = timer.elapsed();
    QCOMPARE(silent.lastError(), int(TMsgTransportThread::ErrSilence));
    QVERIFY2(silentEnd >= 30000 && silentEnd < 33000, qPrintable(QString::number(silentEnd)));
    QVERIFY(silentPeer.received().startsWith(QByteArray(8, '\0'))); // it sent keep-alives all along

    QTRY_VERIFY_WITH_TIMEOUT(linkEnded.load(), 10000);
    QVERIFY(timer.elapsed() >= 30000);
    QCOMPARE(manager.getActiveChannelCount(), 0);

    QVERIFY(busy.isRunning());
    busyPeer.stopFlood();
    int busyCode = 0;
    QByteArray busyData;
    QVERIFY(busy.read(busyCode, busyData));
    QCOMPARE(busyCode, 4);
    QCOMPARE(busyData, record);

    QVERIFY(idleA.isRunning() && idleB.isRunning());
    QByteArray data("still here");
    idleA.send(1, data);
    int code = 0;
    QByteArray got;
    bool arrived = false;
    QVERIFY(QTest::qWaitFor([&] { return arrived || (arrived = idleB.read(code, got)); }, 5000));
    QCOMPARE(got, data);
}

QTEST_GUILESS_MAIN(TestLinkSilence)
#include "tst_link_silence.moc"
