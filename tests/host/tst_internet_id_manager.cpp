// The Internet-ID manager, control and work connections in this process against the test Internet-ID server.
#include "idserver_net.h"
#include "idserver_options.h"
#include "idserver_server.h"

#include "common_utils.h"
#include "connection_road.h"
#include "global_host.h"
#include "internet_id_ctrl_thread.h"
#include "internet_id_manager.h"
#include "internet_id_work_thread.h"
#include "my_socket_base.h"
#include "opt_base.h"

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

using namespace qovtest;

namespace {

constexpr int RegisterWaitMs = 5000;

// One manager on an options file of its own, pointed at one test server.
struct ManagerFixture
{
    QTemporaryDir dir;
    IdServer server;
    IdHostOptions options;
    std::unique_ptr<TInternetIdManager> manager;

    ManagerFixture()
    {
        options.serverPort = server.listen();
        TOptBase::fDefaultFileName = dir.filePath(QStringLiteral("host_settings.xml"));
        write();
        manager.reset(new TInternetIdManager);
    }
    ~ManagerFixture()
    {
        if (manager)
            manager->stopIdConnection();
    }
    bool write() { return writeIdHostOptions(TOptBase::fDefaultFileName, options); }
    bool startAndRegister()
    {
        manager->startIdConnection();
        return server.waitForControls(1, RegisterWaitMs);
    }
};

bool closedByHost(const IdConnectionRecord& aRecord)
{
    return aRecord.closedByHost;
}

// Connects from this network namespace to 127.0.0.1:aPort that are still waiting for an answer (SYN sent).
int pendingConnectsTo(quint16 aPort)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray target = QStringLiteral("0100007F:%1").arg(aPort, 4, 16, QLatin1Char('0')).toUpper().toLatin1();
    int count = 0;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields.at(2) == target && fields.at(3) == "02")
            ++count;
    }
    return count;
}

// A road for relayed viewers, given to the manager for one case and given up, with every work connection ended,
// before it goes.
struct RelayRoad
{
    TInternetIdManager& manager;
    TConnectionRoad road;

    explicit RelayRoad(TInternetIdManager& aManager)
        : manager(aManager)
    {
        manager.setRoad(&road);
    }
    ~RelayRoad()
    {
        manager.unsetRoad(&road);
        manager.stopWorkConnections(20000);
    }
};

} // namespace

class TstInternetIdManager : public QObject
{
    Q_OBJECT

private slots:
    void attemptPortsAlternateOnlyForDefaultServer();
    void disabledManagerNeverConnects();
    void registersAndReportsStatus();
    void stopFromMainThreadEndsListening();
    void stopDuringConnectAttemptEndsWithinBound();
    void controlLengthOutOfBoundReconnects_data();
    void controlLengthOutOfBoundReconnects();
    void largestControlMessageIsAccepted();
    void workExchangeFaultsEndWorkConnection_data();
    void workExchangeFaultsEndWorkConnection();
    void checkIpValueServedByExactKey_data();
    void checkIpValueServedByExactKey();
    void checkIpTextLengthBound_data();
    void checkIpTextLengthBound();
    void fullCheckIpMapKeepsWhatItHolds_data();
    void fullCheckIpMapKeepsWhatItHolds();
    void checkIpShareOfOneSource_data();
    void checkIpShareOfOneSource();
    void relayedViewerReachesRoadAfterControlEnded();
    void stopWorkConnectionsEndsRelayedViewer();
    void managerEndsItsWorkConnectionsAsItGoes();
};

void TstInternetIdManager::attemptPortsAlternateOnlyForDefaultServer()
{
    for (int attempt = 1; attempt <= TInternetIdCtrlThread::ConnectAttempts; ++attempt) {
        QCOMPARE(TInternetIdCtrlThread::attemptPort(attempt, false, 7000), 7000);
        QCOMPARE(TInternetIdCtrlThread::attemptPort(attempt, true, 5655), attempt % 2 == 0 ? 443 : 5655);
    }
}

void TstInternetIdManager::disabledManagerNeverConnects()
{
    ManagerFixture f;
    f.manager->fDisabled = true;
    f.manager->startIdConnection();
    QVERIFY(!f.manager->getActive());
    QVERIFY(!f.server.waitForControls(1, 1500));
    QElapsedTimer timer;
    timer.start();
    f.manager->stopIdConnection();
    QVERIFY(timer.elapsed() < 100);
}

void TstInternetIdManager::registersAndReportsStatus()
{
    ManagerFixture f;
    f.options.usePin = true;
    f.options.pin = QStringLiteral("4711");
    QVERIFY(f.write());
    QVERIFY(f.startAndRegister());
    QVERIFY(f.manager->getActive());
    QTRY_VERIFY_WITH_TIMEOUT(f.manager->getConnected(), 2000);
    QVERIFY(!f.manager->getConnecting());
    const IdConnectionRecord registration = f.server.controls().first();
    QCOMPARE(registration.intParam, 1);
    QCOMPARE(registration.pinHash.size(), 128);
    // A second start while one runs changes nothing.
    f.manager->startIdConnection();
    QVERIFY(!f.server.waitForControls(2, 1000));
}

void TstInternetIdManager::stopFromMainThreadEndsListening()
{
    ManagerFixture f;
    QVERIFY(f.startAndRegister());
    QElapsedTimer timer;
    timer.start();
    f.manager->stopIdConnection();
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!f.manager->getActive());
    QVERIFY(f.server.waitForControl(0, closedByHost, 2000));
    // No restart after a stop.
    QVERIFY(!f.server.waitForControls(2, 1500));
}

void TstInternetIdManager::stopDuringConnectAttemptEndsWithinBound()
{
    ManagerFixture f;
    StalledPort stalled;
    QVERIFY(stalled.port() != 0);
    f.options.serverPort = stalled.port();
    QVERIFY(f.write());
    const int fillers = pendingConnectsTo(stalled.port());
    QVERIFY(fillers >= 0);
    f.manager->startIdConnection();
    // Inside the first connect attempt: its SYN waits for an answer that never comes.
    QTRY_VERIFY_WITH_TIMEOUT(pendingConnectsTo(stalled.port()) > fillers, RegisterWaitMs);
    QVERIFY(f.manager->getConnecting());
    QVERIFY(!f.manager->getConnected());

    // Asked from another thread while this one keeps its event loop going, as the settings link does.
    QElapsedTimer timer;
    timer.start();
    std::atomic<bool> done { false };
    std::unique_ptr<QThread> stopper(QThread::create([&] {
        f.manager->stopIdConnection();
        done = true;
    }));
    stopper->start();
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 12000);
    stopper->wait();
    // A connect in progress does not hold up the stop: the host's end waits for this.
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!f.manager->getActive());
}

void TstInternetIdManager::controlLengthOutOfBoundReconnects_data()
{
    QTest::addColumn<qint64>("length");
    QTest::newRow("zero") << qint64(0);
    QTest::newRow("negative") << qint64(-1);
    QTest::newRow("one past 10 MiB") << qint64(10485761);
    QTest::newRow("int64 max") << std::numeric_limits<qint64>::max();
}

void TstInternetIdManager::controlLengthOutOfBoundReconnects()
{
    QFETCH(qint64, length);
    ManagerFixture f;
    QVERIFY(f.startAndRegister());
    QElapsedTimer timer;
    timer.start();
    f.server.sendRawToControl(IdServer::int64Le(length));
    // Ended at once, not by the read time-out, and registered again.
    QVERIFY(f.server.waitForControl(0, closedByHost, 3000));
    QVERIFY(f.server.waitForControls(2, RegisterWaitMs));
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
}

void TstInternetIdManager::largestControlMessageIsAccepted()
{
    ManagerFixture f;
    QVERIFY(f.startAndRegister());
    // A message padded to exactly 10 MiB: read whole and ignored.
    QByteArray document = IdServer::frame(77).mid(8);
    document.append(QByteArray(int(InternetIdWire::MaxMessageLength) - document.size(), ' '));
    f.server.sendRawToControl(IdServer::int64Le(document.size()) + document);
    QVERIFY(!f.server.waitForControl(0, closedByHost, 2000));
    // The connection still follows orders.
    f.server.sendToControl(TInternetIdCtrlThread::CodeReRegister);
    QVERIFY(f.server.waitForControls(2, RegisterWaitMs));
}

void TstInternetIdManager::workExchangeFaultsEndWorkConnection_data()
{
    QTest::addColumn<bool>("lengthOverridden");
    QTest::addColumn<qint64>("replyLength");
    QTest::addColumn<int>("replyCode");
    QTest::addColumn<int>("serverVersion");
    QTest::addColumn<bool>("keyOverridden");
    QTest::addColumn<int>("keyLength");
    QTest::addColumn<int>("keyChars");
    QTest::addColumn<bool>("served");
    QTest::newRow("reply length 0") << true << qint64(0) << 1 << 70250 << false << 0 << 4 << false;
    QTest::newRow("reply length negative") << true << qint64(-5) << 1 << 70250 << false << 0 << 4 << false;
    QTest::newRow("reply length one past 10 MiB") << true << qint64(10485761) << 1 << 70250 << false << 0 << 4 << false;
    QTest::newRow("reply code 2") << false << qint64(0) << 2 << 70250 << false << 0 << 4 << false;
    QTest::newRow("server version 69999") << false << qint64(0) << 1 << 69999 << false << 0 << 4 << false;
    QTest::newRow("server version 70000") << false << qint64(0) << 1 << 70000 << false << 0 << 4 << true;
    QTest::newRow("key length negative") << false << qint64(0) << 1 << 70250 << true << -1 << 0 << false;
    QTest::newRow("key length 65537") << false << qint64(0) << 1 << 70250 << true << 65537 << 0 << false;
    QTest::newRow("key of 65536 bytes") << false << qint64(0) << 1 << 70250 << false << 0 << 32768 << true;
    QTest::newRow("empty key") << false << qint64(0) << 1 << 70250 << false << 0 << 0 << true;
}

void TstInternetIdManager::workExchangeFaultsEndWorkConnection()
{
    QFETCH(bool, lengthOverridden);
    QFETCH(qint64, replyLength);
    QFETCH(int, replyCode);
    QFETCH(int, serverVersion);
    QFETCH(bool, keyOverridden);
    QFETCH(int, keyLength);
    QFETCH(int, keyChars);
    QFETCH(bool, served);
    ManagerFixture f;
    IdWorkScript script;
    script.replyLengthOverridden = lengthOverridden;
    script.replyLength = replyLength;
    script.replyCode = replyCode;
    script.serverVersion = serverVersion;
    script.keyLengthOverridden = keyOverridden;
    script.keyLength = keyLength;
    script.relayKey = QString(keyChars, QLatin1Char('k'));
    f.server.setWorkScript(script);
    QVERIFY(f.startAndRegister());
    f.server.sendToControl(TInternetIdCtrlThread::CodeOpenWork);
    QVERIFY(f.server.waitForWorks(1, RegisterWaitMs));
    const IdConnectionRecord hello = f.server.works().first();
    QCOMPARE(hello.code, 1);
    QCOMPARE(hello.intParam, 0);
    if (served) {
        QVERIFY(f.server.waitForWork(0, [](const IdConnectionRecord& aRecord) { return aRecord.valueReceived; },
                                     RegisterWaitMs));
    } else {
        // Ended at once, not by the read time-out, before the host's address list.
        QVERIFY(f.server.waitForWork(0, closedByHost, 3000));
        QVERIFY(!f.server.works().first().listReceived);
    }
    // The control connection is not affected.
    QVERIFY(!f.server.controls().first().closedByHost);
}

void TstInternetIdManager::checkIpValueServedByExactKey_data()
{
    QTest::addColumn<QString>("storedKey");
    QTest::addColumn<QString>("storedValue");
    QTest::addColumn<bool>("cleared");
    QTest::addColumn<QString>("relayKey");
    QTest::addColumn<QString>("served");
    QTest::newRow("exact key") << "key-1" << "203.0.113.7" << false << "key-1" << "203.0.113.7";
    QTest::newRow("other letter case") << "key-1" << "203.0.113.7" << false << "KEY-1" << "";
    QTest::newRow("not held") << "key-1" << "203.0.113.7" << false << "key-2" << "";
    QTest::newRow("emptied map") << "key-1" << "203.0.113.7" << true << "key-1" << "";
    QTest::newRow("non-Latin value") << QString::fromUtf8("ключ") << QString::fromUtf8("значение") << false
                                     << QString::fromUtf8("ключ") << QString::fromUtf8("значение");
}

void TstInternetIdManager::checkIpValueServedByExactKey()
{
    QFETCH(QString, storedKey);
    QFETCH(QString, storedValue);
    QFETCH(bool, cleared);
    QFETCH(QString, relayKey);
    QFETCH(QString, served);
    ManagerFixture f;
    f.manager->setCheckIpValue(storedKey, storedValue);
    if (cleared)
        f.manager->clearCheckIpMap();
    IdWorkScript script;
    script.relayKey = relayKey;
    f.server.setWorkScript(script);
    QVERIFY(f.startAndRegister());
    f.server.sendToControl(TInternetIdCtrlThread::CodeOpenWork);
    QVERIFY(f.server.waitForWork(0, [](const IdConnectionRecord& aRecord) { return aRecord.valueReceived; },
                                 RegisterWaitMs));
    const IdConnectionRecord work = f.server.works().first();
    QCOMPARE(work.value, TCommonUtils::stringToUtf16ByteArray(served));
    // The address list: the machine's own addresses, never loopback, never a scope.
    const QStringList addresses = TCommonUtils::parseStringListUtf16(work.addressList);
    QCOMPARE(addresses, TInternetIdWorkThread::getLocalIpAddressList());
    QVERIFY(!addresses.contains(QStringLiteral("127.0.0.1")));
    QVERIFY(!addresses.contains(QStringLiteral("::1")));
    for (const QString& address : addresses)
        QVERIFY(!address.contains(QLatin1Char('%')));
}

void TstInternetIdManager::checkIpTextLengthBound_data()
{
    const int bound = TInternetIdManager::MaxCheckIpTextLength;
    QTest::addColumn<int>("keyLength");
    QTest::addColumn<int>("valueLength");
    QTest::addColumn<bool>("stored");
    QTest::newRow("longest key and value") << bound << bound << true;
    QTest::newRow("key one longer") << bound + 1 << 1 << false;
    QTest::newRow("value one longer") << 1 << bound + 1 << false;
    QTest::newRow("value of a whole channel body") << 8 << 32000 << false;
}

void TstInternetIdManager::checkIpTextLengthBound()
{
    QFETCH(int, keyLength);
    QFETCH(int, valueLength);
    QFETCH(bool, stored);
    TInternetIdManager manager;
    const QString key(keyLength, QLatin1Char('k'));
    QCOMPARE(manager.setCheckIpValue(key, QString(valueLength, QLatin1Char('v'))), stored);
    bool found = false;
    QCOMPARE(manager.checkIpValue(key, &found).size(), stored ? valueLength : 0);
    QCOMPARE(found, stored);
}

void TstInternetIdManager::fullCheckIpMapKeepsWhatItHolds_data()
{
    QTest::addColumn<int>("textLength");
    QTest::addColumn<int>("held");
    QTest::newRow("short pairs: the entry bound") << 6 << TInternetIdManager::MaxCheckIpEntries;
    QTest::newRow("longest pairs: the total bound")
        << TInternetIdManager::MaxCheckIpTextLength
        << TInternetIdManager::MaxCheckIpTotalLength / (2 * TInternetIdManager::MaxCheckIpTextLength);
}

void TstInternetIdManager::fullCheckIpMapKeepsWhatItHolds()
{
    QFETCH(int, textLength);
    QFETCH(int, held);
    TInternetIdManager manager;
    const auto keyOf = [textLength](int aIndex) {
        return QString::number(aIndex).rightJustified(textLength, QLatin1Char('k'));
    };
    // The map is filled from as many networks as it takes, each up to its share.
    const int perSource = std::min(TCheckIpMap::MaxSourceEntries, TCheckIpMap::MaxSourceLength / (2 * textLength));
    const auto store = [&](int aIndex, const QString& aValue) {
        return manager.setCheckIpValue(keyOf(aIndex), aValue, QStringLiteral("net-%1").arg(aIndex / perSource));
    };
    const QString value(textLength, QLatin1Char('v'));
    int stored = 0;
    while (stored <= held && store(stored, value))
        ++stored;
    QCOMPARE(stored, held);
    QCOMPARE(manager.fCheckIpMap.size(), held);
    // The first and the last pair stay; a new key is refused, a held key takes a new value of its length.
    bool found = false;
    QCOMPARE(manager.checkIpValue(keyOf(0)), value);
    QCOMPARE(manager.checkIpValue(keyOf(held - 1)), value);
    QVERIFY(!store(held + 1, QStringLiteral("x")));
    manager.checkIpValue(keyOf(held + 1), &found);
    QVERIFY(!found);
    const QString other(textLength, QLatin1Char('w'));
    QVERIFY(store(0, other));
    QCOMPARE(manager.checkIpValue(keyOf(0)), other);
    // A longer value may not grow the map past its total; a shorter one frees what it gave up.
    if (textLength == TInternetIdManager::MaxCheckIpTextLength) {
        QVERIFY(store(1, QStringLiteral("v")));
        QVERIFY(!store(held + 2, value));
        QVERIFY(manager.setCheckIpValue(QStringLiteral("short"), QStringLiteral("pair"), QStringLiteral("other")));
    }
    // The clearing makes room for everything again.
    manager.clearCheckIpMap();
    for (int i = 0; i < held; ++i)
        QVERIFY(store(held + i, value));
}

void TstInternetIdManager::checkIpShareOfOneSource_data()
{
    QTest::addColumn<int>("textLength");
    QTest::addColumn<int>("share");
    QTest::newRow("short pairs: the share of entries") << 6 << TCheckIpMap::MaxSourceEntries;
    QTest::newRow("longest pairs: the share of characters")
        << TCheckIpMap::MaxTextLength << TCheckIpMap::MaxSourceLength / (2 * TCheckIpMap::MaxTextLength);
}

// One network fills only its share of the map: beyond it its new pairs are refused, while its held pairs take new
// values and every other network still stores its own; a key that another network stores again counts there.
void TstInternetIdManager::checkIpShareOfOneSource()
{
    QFETCH(int, textLength);
    QFETCH(int, share);
    TInternetIdManager manager;
    const QString flooder = QStringLiteral("192.0.2.0/24");
    const QString other = QStringLiteral("198.51.100.0/24");
    const auto keyOf = [textLength](int aIndex) {
        return QString::number(aIndex).rightJustified(textLength, QLatin1Char('k'));
    };
    const QString value(textLength, QLatin1Char('v'));
    int stored = 0;
    while (stored <= share && manager.setCheckIpValue(keyOf(stored), value, flooder))
        ++stored;
    QCOMPARE(stored, share);
    QCOMPARE(manager.fCheckIpMap.sizeOf(flooder), share);
    QCOMPARE(manager.checkIpValue(keyOf(0)), value);
    QVERIFY(manager.setCheckIpValue(keyOf(0), QString(textLength, QLatin1Char('w')), flooder));

    QVERIFY(manager.setCheckIpValue(QStringLiteral("viewer-key"), QStringLiteral("203.0.113.7"), other));
    QCOMPARE(manager.checkIpValue(QStringLiteral("viewer-key")), QStringLiteral("203.0.113.7"));
    // The flooder's key, stored again from the other network, leaves the flooder's share.
    QVERIFY(manager.setCheckIpValue(keyOf(1), QStringLiteral("x"), other));
    QCOMPARE(manager.fCheckIpMap.sizeOf(flooder), share - 1);
    QCOMPARE(manager.fCheckIpMap.sizeOf(other), 2);
    QVERIFY(manager.setCheckIpValue(keyOf(share + 1), value, flooder));
    QVERIFY(!manager.setCheckIpValue(keyOf(share + 2), value, flooder));
    // The clearing gives every share back.
    manager.clearCheckIpMap();
    QCOMPARE(manager.fCheckIpMap.sizeOf(flooder), 0);
    QVERIFY(manager.setCheckIpValue(keyOf(share + 2), value, flooder));
}

void TstInternetIdManager::relayedViewerReachesRoadAfterControlEnded()
{
    ManagerFixture f;
    RelayRoad relay(*f.manager);
    IdWorkScript script;
    script.holdReply = true;
    f.server.setWorkScript(script);
    const quint16 viewerPort = f.server.listenViewers();
    QVERIFY(f.startAndRegister());

    // A viewer's check-IP channel, all but its body, so that the road waits for it on the work connection.
    const QByteArray channel = IdServer::checkIpChannel(QStringLiteral("relay-key"), QStringLiteral("203.0.113.7"));
    const int headLength = 16;
    QTcpSocket viewer;
    viewer.connectToHost(QHostAddress::LocalHost, viewerPort);
    QVERIFY(viewer.waitForConnected(3000));
    viewer.write(channel.left(headLength));
    QVERIFY(f.server.waitForWorks(1, RegisterWaitMs));
    // The control connection that announced the viewer ends and is replaced before the exchange goes on.
    f.server.sendToControl(TInternetIdCtrlThread::CodeReRegister);
    QVERIFY(f.server.waitForControls(2, RegisterWaitMs));
    f.server.releaseHeldWorks();

    // On the road under the relay's name: a relayed connection is not a direct one.
    QTRY_COMPARE_WITH_TIMEOUT(relay.road.admission().onRoad(TRoadAdmission::RelayedSource), 1, RegisterWaitMs);
    QCOMPARE(relay.road.admission().onRoad(), 1);
    viewer.write(channel.mid(headLength));
    // The road stores the pair in the process's own map.
    TInternetIdManager& processManager = TGlobalHost::fInternetIdManager;
    const auto forget = qScopeGuard([&processManager] { processManager.clearCheckIpMap(); });
    QTRY_COMPARE_WITH_TIMEOUT(processManager.checkIpValue(QStringLiteral("relay-key")), QStringLiteral("203.0.113.7"),
                              RegisterWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(relay.road.admission().onRoad(), 0, RegisterWaitMs);
    viewer.close();
}

void TstInternetIdManager::stopWorkConnectionsEndsRelayedViewer()
{
    ManagerFixture f;
    RelayRoad relay(*f.manager);
    const quint16 viewerPort = f.server.listenViewers();
    QVERIFY(f.startAndRegister());
    // The viewer sends nothing: its road waits for the preamble, as a viewer connection waits between messages.
    QTcpSocket viewer;
    viewer.connectToHost(QHostAddress::LocalHost, viewerPort);
    QVERIFY(viewer.waitForConnected(3000));
    QTRY_COMPARE_WITH_TIMEOUT(relay.road.admission().onRoad(TRoadAdmission::RelayedSource), 1, RegisterWaitMs);

    // Ended at once, well before the socket's own read time-out.
    QElapsedTimer timer;
    timer.start();
    QVERIFY(f.manager->stopWorkConnections(5000));
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(relay.road.admission().onRoad(), 0);
    QVERIFY(viewer.state() == QAbstractSocket::UnconnectedState || viewer.waitForDisconnected(3000));
}

// A work connection still in its exchange when the manager goes: had the manager gone first, the thread would end
// only at its read time-out, and then tell a freed manager that it left.
void TstInternetIdManager::managerEndsItsWorkConnectionsAsItGoes()
{
    ManagerFixture f;
    IdWorkScript script;
    script.holdReply = true;
    f.server.setWorkScript(script);
    QVERIFY(f.startAndRegister());
    f.server.sendToControl(TInternetIdCtrlThread::CodeOpenWork);
    QVERIFY(f.server.waitForWorks(1, RegisterWaitMs));
    f.manager.reset();
    // Closed by the manager's end, well inside the 15000 ms that the unanswered read would wait.
    QVERIFY(f.server.waitForWork(0, closedByHost, 5000));
}

QTEST_MAIN(TstInternetIdManager)
#include "tst_internet_id_manager.moc"
