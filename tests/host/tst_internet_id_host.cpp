// The running program's Internet-ID control and work connections against the test Internet-ID server.
#include "idserver_options.h"
#include "idserver_server.h"

#include "common_utils.h"
#include "hash_utils.h"
#include "internet_id_ctrl_thread.h"
#include "version.h"

#include <QTcpSocket>
#include <QTest>

#include <memory>

using namespace qovtest;

namespace {

// Bounds startAndRegister: the program must start and its first control connection must reach the
// test server within this time.
constexpr int StartWaitMs = 20000;
// Re-registering goes through the program's main thread, where an ended control connection is replaced.
constexpr int RegisterWaitMs = 15000;

// Predicate for waitForControl and waitForWork: it holds once the host itself has ended the
// recorded connection, so a close by the host is told apart from one by the server.
bool closedByHost(const IdConnectionRecord& aRecord)
{
    return aRecord.closedByHost;
}

// One program pointed at one test server.
struct HostFixture
{
    IdServer server;
    // Members are built in declaration order, so the server is already listening and its port is
    // known when the options are made from it; the host process comes after both.
    IdHostOptions options = idHostOptions(server.listen());
    IdHostProcess host;

    // The && skips the wait when the program fails to start; otherwise it waits for the first
    // control connection.
    bool startAndRegister() { return startIdHost(host, options) && server.waitForControls(1, StartWaitMs); }
};

} // namespace

class TstInternetIdHost : public QObject
{
    Q_OBJECT

private slots:
    void registrationCarriesIdVersionAndPinHash_data();
    void registrationCarriesIdVersionAndPinHash();
    void registrationVersionNamesHostService();
    void reRegisterAndRedirectToSelectedEntry();
    void controlLengthOutOfBoundReconnects_data();
    void controlLengthOutOfBoundReconnects();
    void checkIpStoredOnEitherRoadIsServedOnWork_data();
    void checkIpStoredOnEitherRoadIsServedOnWork();
};

void TstInternetIdHost::registrationCarriesIdVersionAndPinHash_data()
{
    QTest::addColumn<bool>("usePin");
    QTest::addColumn<QString>("pin");
    QTest::addColumn<QString>("pinHash");
    // The hash is sent only when usePin is set: a PIN kept in the options with usePin false still
    // registers with an empty hash.
    QTest::newRow("no PIN") << false << QString() << QString();
    QTest::newRow("PIN kept but not used") << false << "2468" << QString();
    QTest::newRow("PIN") << true << "2468" << THashUtils::sha512(QStringLiteral("2468"));
}

void TstInternetIdHost::registrationCarriesIdVersionAndPinHash()
{
    QFETCH(bool, usePin);
    QFETCH(QString, pin);
    QFETCH(QString, pinHash);
    HostFixture f;
    f.options.internetId = QStringLiteral("246813579135");
    f.options.usePin = usePin;
    f.options.pin = pin;
    QVERIFY(f.startAndRegister());
    const IdConnectionRecord registration = f.server.controls().first();
    QCOMPARE(registration.code, 1);
    QCOMPARE(registration.intParam, 1);
    QCOMPARE(registration.pinHash, pinHash);
    TVersion version;
    version.unSerialize(registration.version);
    // The version record carries the configured Internet-ID, so the server learns the ID from it.
    QCOMPARE(version.id, QStringLiteral("246813579135"));
    QCOMPARE(version.product, QStringLiteral("QOV"));
    QCOMPARE(version.version, 70250);
}

void TstInternetIdHost::registrationVersionNamesHostService()
{
    HostFixture f;
    QVERIFY(f.startAndRegister());
    TVersion version;
    version.unSerialize(f.server.controls().first().version);
    // The host service marks its own record as kind 1, module 2 at start-up.
    QCOMPARE(version.kind, 1);
    QCOMPARE(version.module, 2);
}

void TstInternetIdHost::reRegisterAndRedirectToSelectedEntry()
{
    HostFixture f;
    QVERIFY(f.startAndRegister());
    // The re-register order ends control 0, and its replacement arrives as the second control
    // connection (index 1).
    f.server.sendToControl(TInternetIdCtrlThread::CodeReRegister);
    QVERIFY(f.server.waitForControl(0, closedByHost, RegisterWaitMs));
    QVERIFY(f.server.waitForControls(2, RegisterWaitMs));
    // A redirect target does not replace a selected entry: the host comes back to the same server.
    f.server.sendToControl(TInternetIdCtrlThread::CodeRedirect, QStringLiteral("127.0.0.2"));
    QVERIFY(f.server.waitForControl(1, closedByHost, RegisterWaitMs));
    QVERIFY(f.server.waitForControls(3, RegisterWaitMs));
}

void TstInternetIdHost::controlLengthOutOfBoundReconnects_data()
{
    QTest::addColumn<qint64>("length");
    QTest::newRow("negative") << qint64(-1);
    // 10485761 is 10 × 1048576 + 1, the first length past the 10 MiB bound.
    QTest::newRow("one past 10 MiB") << qint64(10485761);
}

void TstInternetIdHost::controlLengthOutOfBoundReconnects()
{
    QFETCH(qint64, length);
    HostFixture f;
    QVERIFY(f.startAndRegister());
    // Only the eight-byte length goes out, with no body: the host must end the connection on the
    // length alone, within 3000 ms, and then register again.
    f.server.sendRawToControl(IdServer::int64Le(length));
    QVERIFY(f.server.waitForControl(0, closedByHost, 3000));
    QVERIFY(f.server.waitForControls(2, RegisterWaitMs));
}

void TstInternetIdHost::checkIpStoredOnEitherRoadIsServedOnWork_data()
{
    QTest::addColumn<bool>("relayed");
    QTest::newRow("direct") << false;
    QTest::newRow("relayed") << true;
}

void TstInternetIdHost::checkIpStoredOnEitherRoadIsServedOnWork()
{
    QFETCH(bool, relayed);
    HostFixture f;
    const quint16 relayPort = f.server.listenViewers();
    QVERIFY(f.startAndRegister());
    // Each row uses its own key and value, so a pair left from one road cannot pass for the other.
    const QString key = QStringLiteral("relay-%1").arg(relayed ? "r" : "d");
    const QString value = QStringLiteral("198.51.100.%1").arg(relayed ? 2 : 1);
    IdWorkScript script;
    script.relayKey = key;
    f.server.setWorkScript(script);

    // The host empties the map every 20 s; a pair stored just before that is gone, so one retry is enough.
    QByteArray served;
    for (int round = 0; round < 2 && served.isEmpty(); ++round) {
        QTcpSocket viewer;
        // A relayed viewer comes through the server's viewer port; a direct one reaches the host's
        // own viewer port.
        viewer.connectToHost(QHostAddress::LocalHost, relayed ? relayPort : quint16(f.options.viewerPort));
        QVERIFY(viewer.waitForConnected(5000));
        viewer.write(IdServer::checkIpChannel(key, value));
        // The host answers nothing and closes the channel once it holds the pair.
        QVERIFY(viewer.state() == QAbstractSocket::UnconnectedState || viewer.waitForDisconnected(10000));
        QVERIFY(viewer.readAll().isEmpty());

        // Taken before the open-work order, so the wait looks at the new work connection and not
        // one from an earlier round.
        const int index = f.server.works().size();
        f.server.sendToControl(TInternetIdCtrlThread::CodeOpenWork);
        QVERIFY(f.server.waitForWork(index, [](const IdConnectionRecord& aRecord) { return aRecord.valueReceived; },
                                     RegisterWaitMs));
        served = f.server.works().at(index).value;
    }
    // The work connection carries the value as UTF-16 bytes, so the expected text is converted the
    // same way.
    QCOMPARE(served, TCommonUtils::stringToUtf16ByteArray(value));
}

QTEST_GUILESS_MAIN(TstInternetIdHost)
#include "tst_internet_id_host.moc"
