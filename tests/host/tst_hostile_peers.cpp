// Peers that mean harm, against the real program over real sockets: documents nested to exhaust a parser's stack,
// check-IP floods, password guessing from many addresses and networks, and viewer text that would forge log lines.
#include <QtTest>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "command_viewer.h"
#include "idserver_options.h"
#include "idserver_server.h"
#include "road_logon.h"
#include "viewer_client.h"
#include "viewer_host.h"

#include "common_utils.h"
#include "internet_id_ctrl_thread.h"
#include "internet_id_manager.h"
#include "my_encryption.h"
#include "my_message.h"
#include "tcp_socket.h"

using namespace qovtest;

namespace {

const QString Password = QStringLiteral("4711");
const QString Wrong = QStringLiteral("0000");
// Long enough for a password answer that waits its turn behind a line of guessers.
constexpr int AnswerMs = 120000;
constexpr int StartMs = 20000;
// The program's shared budget of wrong passwords: one share every 3000 ms, five at once.
constexpr qint64 ShareMs = 3000;
constexpr int Burst = 5;

enum class Road { CheckIp, Logon };

// A "kvex_message" that would store a check-IP pair, with elements nested aDepth levels below it; aBefore
// comes first inside the message.
QByteArray deepMessage(int aDepth, const QByteArray& aBefore = QByteArray())
{
    QByteArray text = "<kvex_message version='70250'><code>3</code><int_32_param>1</int_32_param>"
                      "<string_param>deep-key</string_param><string_param_2>deep-value</string_param_2>"
                      + aBefore;
    text.reserve(text.size() + aDepth * 7 + 32);
    for (int i = 0; i < aDepth; ++i)
        text += "<n>";
    for (int i = 0; i < aDepth; ++i)
        text += "</n>";
    return text + "</kvex_message>";
}

// The check-IP channel as a viewer opens it (version 6, cascade 0, type 22), then one body of any bytes.
QByteArray checkIpBody(const QByteArray& aBody)
{
    return IdServer::int32Be(6) + IdServer::int32Be(0) + IdServer::int32Be(22) + IdServer::int32Be(aBody.size())
           + aBody;
}

// Sends a whole check-IP channel and waits for the host to close it; false when it never does.
bool sendCheckIp(quint16 aPort, const QByteArray& aChannel)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, aPort);
    if (!socket.waitForConnected(5000))
        return false;
    socket.write(aChannel);
    socket.flush();
    return socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(20000);
}

// Many check-IP channels at once, each from its own address spread over many networks; true once the host has
// closed every one. The host notices each end only at its next poll, so one at a time would be slow.
bool sendCheckIpBatch(quint16 aPort, const QList<QByteArray>& aChannels)
{
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < aChannels.size(); ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        if (!socket->bind(QHostAddress(QStringLiteral("127.0.%1.%2").arg(i % 200 + 1).arg(i / 200 + 2))))
            return false;
        socket->connectToHost(QHostAddress::LocalHost, aPort);
        if (!socket->waitForConnected(5000))
            return false;
        socket->write(aChannels.at(i));
        sockets.push_back(std::move(socket));
    }
    const QDeadlineTimer deadline(20000);
    for (auto& socket : sockets) {
        while (socket->state() != QAbstractSocket::UnconnectedState && !deadline.hasExpired())
            socket->waitForDisconnected(100);
        if (socket->state() != QAbstractSocket::UnconnectedState)
            return false;
    }
    return true;
}

// Message 3 with a password; the host's answer code (6 accepted, 4 refused), 0 when none came in aTimeoutMs.
int tryPassword(ViewerConnection& aConnection, const QString& aPassword, int aTimeoutMs = AnswerMs)
{
    return qovtest::tryPassword(aConnection, aPassword, aTimeoutMs);
}

// One wrong password from a network of its own, timed from aStart to the host's refusal.
struct TimedGuess
{
    QString local;
    std::unique_ptr<ViewerConnection> connection;
    int answer = 0;
    qint64 answeredAt = -1;
};

// Guessers that send wrong passwords from their own addresses until stopped, each on a thread of its own.
class GuessingCrowd
{
public:
    GuessingCrowd(quint16 aPort, const QStringList& aAddresses)
    {
        for (const QString& address : aAddresses) {
            fThreads.emplace_back([this, aPort, address] {
                auto connection = beginLogon(aPort, address);
                if (!connection)
                    return;
                while (!fStop.load()) {
                    sendPassword(*connection, Wrong);
                    TMyMessage answer;
                    while (!fStop.load() && !connection->receive(answer, 200)) {
                    }
                    if (answer.code == 4)
                        ++fRefused;
                }
            });
        }
    }
    ~GuessingCrowd()
    {
        fStop = true;
        for (auto& thread : fThreads)
            thread.join();
    }
    int refused() const { return fRefused.load(); }

private:
    std::atomic<bool> fStop { false };
    std::atomic<int> fRefused { 0 };
    std::vector<std::thread> fThreads;
};

QStringList networks(int aFirst, int aCount)
{
    QStringList addresses;
    for (int i = 0; i < aCount; ++i)
        addresses << QStringLiteral("127.0.%1.1").arg(aFirst + i);
    return addresses;
}

} // namespace

Q_DECLARE_METATYPE(Road)

class TestHostilePeers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void deepDocumentsLeaveTheHostServing_data();
    void deepDocumentsLeaveTheHostServing();
    void viewerTextIsEscapedInTheLog_data();
    void viewerTextIsEscapedInTheLog();
    void checkIpFloodIsBounded();
    void addressesOfOneNetworkShareItsDelays();
    void networksShareOneBudget();
    void legitimateViewersDuringAnAttack();

private:
    ViewerTestHost fHost;
};

void TestHostilePeers::initTestCase()
{
    QVERIFY(fHost.start(Password));
}

void TestHostilePeers::deepDocumentsLeaveTheHostServing_data()
{
    QTest::addColumn<Road>("road");
    QTest::addColumn<QByteArray>("document");
    // 280 KB, 40,000 levels: enough to overflow a connection thread's stack in a parser that recurses per level.
    const QByteArray deep = deepMessage(40000);
    // The DOM parser reads on past an undeclared entity; the nesting behind it must not reach it either.
    const QByteArray behindEntity = deepMessage(40000, "&nowhere;");
    QTest::newRow("check-IP, 40000 levels") << Road::CheckIp << deep;
    QTest::newRow("check-IP, behind an undeclared entity") << Road::CheckIp << behindEntity;
    QTest::newRow("first logon message, 40000 levels") << Road::Logon << deep;
    QTest::newRow("first logon message, behind an undeclared entity") << Road::Logon << behindEntity;
}

void TestHostilePeers::deepDocumentsLeaveTheHostServing()
{
    QFETCH(Road, road);
    QFETCH(QByteArray, document);
    if (road == Road::CheckIp) {
        // No logon needed: the host reads the body and closes the channel.
        QVERIFY(sendCheckIp(fHost.port(), checkIpBody(document)));
    } else {
        // Inside TLS, before any password: the document reads as no message at all, and the logon goes on.
        auto connection = beginLogon(fHost.port(), QStringLiteral("127.0.0.1"));
        QVERIFY(connection);
        connection->sendRaw(document);
        QCOMPARE(tryPassword(*connection, Password), 6);
    }
    // Every other viewer is still served.
    const ViewerLogon logon = logOn(fHost.port(), Password);
    QVERIFY2(logon.ok, qPrintable(logon.failure));
}

void TestHostilePeers::viewerTextIsEscapedInTheLog_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logged");
    // A line feed cannot reach the command (it ends an item of the list); a carriage return can.
    QTest::newRow("carriage return would forge a line") << QStringLiteral("ok\rR_TEST: forged")
                                                         << "ok\\x0dR_TEST: forged";
    QTest::newRow("terminal control sequence") << QStringLiteral("\x1b[2J\x1b[31mred") << "\\x1b[2J\\x1b[31mred";
    QTest::newRow("NUL, tab and DEL") << QString::fromUtf16(u"a\u0000b\tc\u007f", 6) << "a\\x00b\\x09c\\x7f";
    QTest::newRow("C1 next line") << QString::fromUtf16(u"a\u0085b") << "a\\x85b";
    QTest::newRow("line and paragraph separators") << QString::fromUtf16(u"a\u2028b\u2029c") << "a\\u2028b\\u2029c";
    QTest::newRow("backslash cannot pass for an escape") << QStringLiteral("C:\\x0a") << "C:\\\\x0a";
    QTest::newRow("plain text as it is") << QStringLiteral("plain text 123") << "plain text 123";
}

void TestHostilePeers::viewerTextIsEscapedInTheLog()
{
    QFETCH(QString, text);
    QFETCH(QString, logged);
    const ViewerLogon logon = logOn(fHost.port(), Password);
    QVERIFY2(logon.ok, qPrintable(logon.failure));
    const quint32 key = TMyEncryption::addOpenSSLKey(logon.sessionKey);
    const auto channel = openProvenChannel(fHost.port(), ViewerConnection::ChannelCommand, logon);
    QVERIFY(channel);
    channel->socket().writeData(frameCommand(sealCommand(key, commandPlain(commandListText({ text, "1" })))));
    const CommandAnswer answer = readCommandAnswer(channel->socket(), key, 10000);
    QCOMPARE(int(answer.kind), int(CommandAnswer::Result));
    // The viewer gets its text back as it sent it; only the log line is escaped.
    QCOMPARE(answer.items, (QStringList { text, "1" }));
    const QString line = QStringLiteral("R_TEST: ") + logged + QLatin1Char('\n');
    QTRY_VERIFY_WITH_TIMEOUT(fHost.output().contains(line), 10000);
    QVERIFY(!fHost.output().contains(QStringLiteral("\rR_TEST: forged")));
}

void TestHostilePeers::checkIpFloodIsBounded()
{
    IdServer server;
    IdHostOptions options = idHostOptions(server.listen());
    IdHostProcess host;
    QVERIFY(startIdHost(host, options));
    QVERIFY(server.waitForControls(1, StartMs));
    const quint16 port = quint16(options.viewerPort);
    const int pairs = TInternetIdManager::MaxCheckIpEntries + 50;
    const auto served = [&server](const QString& aKey, QByteArray& aValue) {
        IdWorkScript script;
        script.relayKey = aKey;
        server.setWorkScript(script);
        const int index = server.works().size();
        server.sendToControl(TInternetIdCtrlThread::CodeOpenWork);
        if (!server.waitForWork(index, [](const IdConnectionRecord& aRecord) { return aRecord.valueReceived; }, StartMs))
            return false;
        aValue = server.works().at(index).value;
        return true;
    };

    // The host empties the map every 20 s. A round whose first pair is still served at its end saw no clearing,
    // so its other answers count; a clearing in the middle costs a round.
    bool clean = false;
    for (int round = 0; round < 4 && !clean; ++round) {
        const QString prefix = QStringLiteral("r%1-").arg(round);
        QVERIFY(sendCheckIp(port, IdServer::checkIpChannel(prefix + "first", "198.51.100.1")));
        // A value as long as a channel body may be: 30,000 characters.
        QVERIFY(sendCheckIp(port, IdServer::checkIpChannel(prefix + "long", QString(30000, QLatin1Char('v')))));
        // Many short pairs, a hundred at a time.
        for (int batch = 0; batch < pairs; batch += 100) {
            QList<QByteArray> channels;
            for (int i = batch; i < std::min(batch + 100, pairs); ++i)
                channels << IdServer::checkIpChannel(prefix + QString::number(i), QStringLiteral("203.0.113.9"));
            QVERIFY(sendCheckIpBatch(port, channels));
        }
        QByteArray last, longValue, first;
        QVERIFY(served(prefix + QString::number(pairs - 1), last));
        QVERIFY(served(prefix + "long", longValue));
        QVERIFY(served(prefix + "first", first));
        clean = !first.isEmpty();
        if (clean) {
            QCOMPARE(first, TCommonUtils::stringToUtf16ByteArray(QStringLiteral("198.51.100.1")));
            QVERIFY2(longValue.isEmpty(), "a 30,000-character value was held");
            QVERIFY2(last.isEmpty(), "the map grew past its bound");
        }
    }
    QVERIFY2(clean, "every round was cut by the map's clearing");
    QVERIFY(host.isRunning());
}

void TestHostilePeers::addressesOfOneNetworkShareItsDelays()
{
    ViewerTestHost host;
    QVERIFY(host.start(Password));
    // Three free tries, each from another address of 127.0.5.0/24.
    for (int i = 1; i <= 3; ++i) {
        auto connection = beginLogon(host.port(), QStringLiteral("127.0.5.%1").arg(i));
        QVERIFY(connection);
        QCOMPARE(tryPassword(*connection, Wrong), 4);
    }
    // A fourth address of that network is no fresh start: it waits the network's first delay.
    auto fourth = beginLogon(host.port(), QStringLiteral("127.0.5.4"));
    QVERIFY(fourth);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(tryPassword(*fourth, Wrong), 4);
    QVERIFY2(timer.elapsed() >= 990, qPrintable(QString::number(timer.elapsed())));
}

void TestHostilePeers::networksShareOneBudget()
{
    ViewerTestHost host;
    QVERIFY(host.start(Password));
    // Eight networks, one wrong password each, all at once: free tries for every one of them, yet only five
    // shares at once and one every three seconds after them.
    std::vector<TimedGuess> guesses(8);
    for (int i = 0; i < int(guesses.size()); ++i) {
        guesses[i].local = QStringLiteral("127.0.%1.1").arg(30 + i);
        guesses[i].connection = beginLogon(host.port(), guesses[i].local);
        QVERIFY(guesses[i].connection);
    }
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> threads;
    for (TimedGuess& guess : guesses) {
        threads.emplace_back([&guess, &timer] {
            guess.answer = tryPassword(*guess.connection, Wrong);
            guess.answeredAt = timer.elapsed();
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::vector<qint64> times;
    for (const TimedGuess& guess : guesses) {
        QCOMPARE(guess.answer, 4);
        times.push_back(guess.answeredAt);
    }
    std::sort(times.begin(), times.end());
    for (int i = Burst; i < int(times.size()); ++i) {
        const qint64 earliest = (i - Burst + 1) * ShareMs - 10;
        QVERIFY2(times[i] >= earliest, qPrintable(QStringLiteral("answer %1 after %2 ms").arg(i + 1).arg(times[i])));
    }
}

void TestHostilePeers::legitimateViewersDuringAnAttack()
{
    ViewerTestHost host;
    QVERIFY(host.start(Password));
    // A viewer that logged on from 127.0.40.0/24 before the attack began.
    const ViewerLogon earlier = logOn(host.port(), Password, QStringLiteral("127.0.40.1"));
    QVERIFY2(earlier.ok, qPrintable(earlier.failure));

    const int guessers = 8;
    GuessingCrowd crowd(host.port(), networks(50, guessers));
    // Once the first shares are spent, every guessing network waits in line.
    QTRY_VERIFY_WITH_TIMEOUT(crowd.refused() >= Burst + 1, AnswerMs);

    // Now a viewer from that network, and one from a network new to the host, give the right password.
    auto known = beginLogon(host.port(), QStringLiteral("127.0.40.2"));
    auto newcomer = beginLogon(host.port(), QStringLiteral("127.0.41.1"));
    QVERIFY(known && newcomer);
    QElapsedTimer timer;
    timer.start();
    int knownAnswer = 0, newcomerAnswer = 0;
    qint64 knownTook = 0, newcomerTook = 0;
    std::thread knownViewer([&] {
        knownAnswer = tryPassword(*known, Password);
        knownTook = timer.elapsed();
    });
    std::thread newViewer([&] {
        newcomerAnswer = tryPassword(*newcomer, Password);
        newcomerTook = timer.elapsed();
    });
    knownViewer.join();
    newViewer.join();
    qInfo("during an attack from %d networks: the known network's viewer waited %lld ms, the new one %lld ms",
          guessers, knownTook, newcomerTook);
    // Both are let in; the known network passes the line, the new one waits its turn behind the guessers.
    QCOMPARE(knownAnswer, 6);
    QCOMPARE(newcomerAnswer, 6);
    QVERIFY2(newcomerTook >= ShareMs, qPrintable(QString::number(newcomerTook)));
    QVERIFY2(knownTook < newcomerTook, qPrintable(QStringLiteral("%1 vs %2").arg(knownTook).arg(newcomerTook)));
}

QTEST_MAIN(TestHostilePeers)
#include "tst_hostile_peers.moc"
