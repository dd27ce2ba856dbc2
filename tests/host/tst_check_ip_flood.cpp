// A check-IP flood from one network against the host module over real sockets: that network gets its share of
// the map and no more, so a viewer of another network still stores its pair and the Internet-ID server is served it.
#include "idserver_options.h"
#include "idserver_server.h"
#include "road_host.h"

#include "common_utils.h"
#include "internet_id_ctrl_thread.h"
#include "internet_id_manager.h"

#include <QScopeGuard>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

using namespace qovtest;

namespace {

constexpr int WaitMs = 20000;
// Channels of one network on the road at once: well within its cap there, so that none is ended to make room.
constexpr int Parallel = 8;

// Sends aChannels from aLocalAddress, Parallel at a time; true once the host has closed every one, which it does
// when it has read the channel to its end.
bool sendFrom(const QString& aLocalAddress, quint16 aPort, const QList<QByteArray>& aChannels)
{
    for (int first = 0; first < aChannels.size(); first += Parallel) {
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int i = first; i < std::min(first + Parallel, int(aChannels.size())); ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            if (!socket->bind(QHostAddress(aLocalAddress)))
                return false;
            socket->connectToHost(QHostAddress::LocalHost, aPort);
            if (!socket->waitForConnected(WaitMs))
                return false;
            socket->write(aChannels.at(i));
            socket->flush();
            sockets.push_back(std::move(socket));
        }
        // The module accepts on this thread: its event loop runs while the host reads the channels.
        const bool closed = QTest::qWaitFor(
            [&sockets] {
                return std::all_of(sockets.begin(), sockets.end(), [](const std::unique_ptr<QTcpSocket>& aSocket) {
                    return aSocket->state() == QAbstractSocket::UnconnectedState;
                });
            },
            WaitMs);
        if (!closed)
            return false;
    }
    return true;
}

bool valueReceived(const IdConnectionRecord& aRecord)
{
    return aRecord.valueReceived;
}

} // namespace

class TstCheckIpFlood : public QObject
{
    Q_OBJECT

private slots:
    void floodFromOneNetworkLeavesRoomForOthers_data();
    void floodFromOneNetworkLeavesRoomForOthers();
};

void TstCheckIpFlood::floodFromOneNetworkLeavesRoomForOthers_data()
{
    QTest::addColumn<int>("textLength");
    QTest::addColumn<int>("pairs");
    // Enough pairs to fill the whole map, by its count of entries and by its characters.
    QTest::newRow("short pairs, past the entry bound") << 8 << TInternetIdManager::MaxCheckIpEntries + 16;
    QTest::newRow("longest pairs, past the length bound")
        << TInternetIdManager::MaxCheckIpTextLength
        << TInternetIdManager::MaxCheckIpTotalLength / (2 * TInternetIdManager::MaxCheckIpTextLength) + 4;
}

void TstCheckIpFlood::floodFromOneNetworkLeavesRoomForOthers()
{
    QFETCH(int, textLength);
    QFETCH(int, pairs);
    RoadHost host;
    IdServer server;
    IdHostOptions options = idHostOptions(server.listen());
    options.viewerPort = host.port();
    QVERIFY(writeIdHostOptions(TOptBase::fDefaultFileName, options));
    TInternetIdManager& manager = TGlobalHost::fInternetIdManager;
    manager.clearCheckIpMap();
    manager.startIdConnection();
    const auto stop = qScopeGuard([&manager] {
        manager.stopIdConnection();
        manager.stopWorkConnections(WaitMs);
        manager.clearCheckIpMap();
    });
    QVERIFY(server.waitForControls(1, WaitMs));

    // The attacker: every pair from one network, the first one alone and the rest in parallel.
    const QString floodValue(textLength, QLatin1Char('v'));
    QList<QByteArray> flood;
    for (int i = 0; i < pairs; ++i) {
        const QString key = QStringLiteral("flood-%1").arg(i).rightJustified(textLength, QLatin1Char('k'));
        flood << IdServer::checkIpChannel(key, floodValue);
    }
    QVERIFY(sendFrom(QStringLiteral("127.0.0.1"), host.port(), flood.mid(0, 1)));
    QVERIFY(sendFrom(QStringLiteral("127.0.0.1"), host.port(), flood.mid(1)));

    // A viewer of another network stores its pair after the flood.
    const QString key = QStringLiteral("viewer-key");
    const QString address = QStringLiteral("203.0.113.7");
    QVERIFY(sendFrom(QStringLiteral("127.0.9.1"), host.port(), {IdServer::checkIpChannel(key, address)}));
    bool found = false;
    QCOMPARE(manager.checkIpValue(key, &found), address);
    QVERIFY(found);

    // The Internet-ID server quotes the key on a work connection and is served the viewer's value.
    IdWorkScript script;
    script.relayKey = key;
    server.setWorkScript(script);
    server.sendToControl(TInternetIdCtrlThread::CodeOpenWork);
    QVERIFY(server.waitForWork(0, valueReceived, WaitMs));
    QCOMPARE(server.works().at(0).value, TCommonUtils::stringToUtf16ByteArray(address));
    // What the flooding network stored first is kept.
    QCOMPARE(manager.checkIpValue(QStringLiteral("flood-0").rightJustified(textLength, QLatin1Char('k'))), floodValue);
}

QTEST_MAIN(TstCheckIpFlood)
#include "tst_check_ip_flood.moc"
