// Peers that would use up the host's descriptors before any password, against the real program under the
// descriptor limit of a usual desktop session (1024, soft and hard): idle logons from one address, and wrong
// passwords from many networks at once. The host stays up, turns away at once what lies beyond its caps, and a
// viewer from a network new to it still logs on.
#include <QtTest>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "road_logon.h"
#include "road_process.h"
#include "viewer_client.h"
#include "viewer_host.h"

#include "logon_throttle.h"
#include "my_message.h"
#include "version.h"
#include "wire_format.h"

using namespace qovtest;

namespace {

const QString Password = QStringLiteral("4711");
const QString Wrong = QStringLiteral("0000");
constexpr int Limit = 1024;
// The program's shared budget of wrong passwords: five at once, then one every three seconds.
constexpr int Burst = 5;
constexpr qint64 ShareMs = 3000;
const int MaxWaiting = TLogonThrottle::Settings().maxWaiting;
// Turned away "at once": well before the read time-out (15 s) or the road's deadline (30 s) could end it.
constexpr int AtOnceMs = 10000;
// A viewer with the right password waits at most for the line ahead of it; some more for its own logon.
const int LogonBoundMs = int((MaxWaiting + Burst + 2) * ShareMs) + 30000;

QByteArray be32(qint32 aValue)
{
    return TWireWriter::encode<qint32>(aValue, TByteOrder::BigEndian);
}

// The host service under the descriptor limit, and its process.
struct LimitedHost
{
    DescriptorLimitedHost limited {Limit, Limit};
    ViewerTestHost host;
    qint64 pid = 0;

    explicit LimitedHost(int aSoft = Limit, int aHard = Limit)
        : limited(aSoft, aHard)
    {}
    bool start()
    {
        if (!limited.isSet() || !host.start(Password))
            return false;
        pid = findDescendant(QCoreApplication::applicationPid(), {limited.program()});
        return pid != 0;
    }
    bool isAlive() const { return pid != 0 && !processArguments(pid).isEmpty(); }
};

// A whole logon with the right password from aLocal; a refused one is tried again until aBoundMs have passed.
ViewerLogon logOnWithin(quint16 aPort, const QString& aLocal, int aBoundMs, qint64& aTookMs)
{
    QElapsedTimer timer;
    timer.start();
    ViewerLogon logon;
    while (timer.elapsed() < aBoundMs) {
        logon = logOn(aPort, Password, aLocal);
        if (logon.ok)
            break;
    }
    aTookMs = timer.elapsed();
    return logon;
}

// One wrong password from a network of its own, on a thread with an event loop of its own, so that the host's close
// reaches its connection as soon as it comes.
struct Guess
{
    enum Outcome { Pending, TurnedAway, Answered, Refused };
    QString local;
    std::atomic<int> outcome {Pending};
    std::atomic<bool> sent {false}; // the password has gone, or the guesser was turned away before
    qint64 tookMs = -1; // from the password to the answer or the close
};

void guess(quint16 aPort, Guess& aGuess, int aBoundMs)
{
    const std::unique_ptr<ViewerConnection> connection = beginLogon(aPort, aGuess.local);
    if (!connection) {
        aGuess.outcome = Guess::TurnedAway;
        aGuess.sent = true;
        return;
    }
    sendPassword(*connection, Wrong);
    aGuess.sent = true;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < aBoundMs) {
        TMyMessage answer;
        if (connection->receive(answer, 20) && answer.code == 4) {
            aGuess.tookMs = timer.elapsed();
            aGuess.outcome = Guess::Answered;
            return;
        }
        if (connection->channelEnded(20)) {
            aGuess.tookMs = timer.elapsed();
            aGuess.outcome = Guess::Refused;
            return;
        }
    }
}

} // namespace

class TestDescriptorFlood : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void softLimitRaisedToTheHardOne();
    void idleLogonsFromOneAddress();
    void wrongPasswordsFromManyNetworks();
};

void TestDescriptorFlood::initTestCase()
{
    // The attackers' own connections need more descriptors than the host may have.
    QVERIFY(raiseOwnDescriptorLimit());
}

void TestDescriptorFlood::softLimitRaisedToTheHardOne()
{
    LimitedHost host(Limit, 4 * Limit);
    QVERIFY(host.start());
    QFile limits(QStringLiteral("/proc/%1/limits").arg(host.pid));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = limits.readAll().split('\n');
    const auto openFiles = std::find_if(lines.begin(), lines.end(),
                                        [](const QByteArray& aLine) { return aLine.startsWith("Max open files"); });
    QVERIFY(openFiles != lines.end());
    QCOMPARE(openFiles->simplified().split(' ').mid(3, 2), (QList<QByteArray> { "4096", "4096" }));
}

void TestDescriptorFlood::idleLogonsFromOneAddress()
{
    constexpr int Idle = 800;
    LimitedHost host;
    QVERIFY(host.start());
    const quint16 port = host.host.port();
    // Each names no session and stops after its id line, as a logon does before its first answer.
    const QByteArray opening = be32(TVersion::ProtocolVersion) + be32(0) + be32(ViewerConnection::ChannelAuth);
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < Idle; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QVERIFY(socket->bind(QHostAddress(QStringLiteral("127.0.60.1"))));
        socket->connectToHost(QHostAddress::LocalHost, port);
        socket->write(opening + QUuid::createUuid().toString().toUtf8() + "\r\n");
        idle.push_back(std::move(socket));
        if (i % 50 == 49)
            QTest::qWait(1);
    }
    QElapsedTimer sinceFlood;
    sinceFlood.start();
    const auto stillOpen = [&idle] {
        int open = 0;
        for (const auto& socket : idle)
            open += socket->state() != QAbstractSocket::UnconnectedState;
        return open;
    };
    // All but a few are closed by the host before a read time-out or the road's deadline could end them.
    QTRY_VERIFY_WITH_TIMEOUT(stillOpen() <= 64, AtOnceMs);
    qInfo("%d idle logons from one address: %d still open after %lld ms", Idle, stillOpen(), sinceFlood.elapsed());
    QVERIFY2(host.isAlive(), qPrintable(host.host.output()));

    // A viewer from another network logs on while the rest stay.
    qint64 took = 0;
    const ViewerLogon logon = logOnWithin(port, QStringLiteral("127.0.61.1"), LogonBoundMs, took);
    QVERIFY2(logon.ok, qPrintable(logon.failure + QLatin1Char('\n') + host.host.output()));
    QVERIFY(host.isAlive());
    QVERIFY(!host.host.output().contains(QStringLiteral("Too many open files")));
}

void TestDescriptorFlood::wrongPasswordsFromManyNetworks()
{
    constexpr int Guessers = 200;
    LimitedHost host;
    QVERIFY(host.start());
    const quint16 port = host.host.port();
    std::vector<std::unique_ptr<Guess>> guesses;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int i = 0; i < Guessers; ++i) {
        guesses.push_back(std::make_unique<Guess>());
        Guess& one = *guesses.back();
        one.local = QStringLiteral("127.1.%1.1").arg(i);
        threads.emplace_back(QThread::create([port, &one] { guess(port, one, LogonBoundMs); }));
        threads.back()->start();
    }
    const auto awaitGuessers = qScopeGuard([&threads] {
        for (auto& thread : threads)
            thread->wait();
    });
    // Once every guesser has given its password (or was turned away before), while some still wait for their
    // turn, a viewer from a network new to the host logs on.
    const auto allSent = [&guesses] {
        return std::all_of(guesses.begin(), guesses.end(), [](const auto& aGuess) { return aGuess->sent.load(); });
    };
    QTRY_VERIFY_WITH_TIMEOUT(allSent(), LogonBoundMs);
    qint64 took = 0;
    const ViewerLogon logon = logOnWithin(port, QStringLiteral("127.2.0.1"), LogonBoundMs, took);
    QVERIFY2(logon.ok, qPrintable(logon.failure + QLatin1Char('\n') + host.host.output()));
    for (auto& thread : threads)
        QVERIFY(thread->wait(LogonBoundMs + 60000));

    int turnedAway = 0, answered = 0, refused = 0;
    qint64 slowestRefusal = 0;
    for (const auto& one : guesses) {
        switch (one->outcome.load()) {
        case Guess::TurnedAway:
            ++turnedAway;
            break;
        case Guess::Answered:
            ++answered;
            break;
        case Guess::Refused:
            ++refused;
            slowestRefusal = qMax(slowestRefusal, one->tookMs);
            break;
        default:
            QFAIL(qPrintable(QStringLiteral("%1 had no answer").arg(one->local)));
        }
    }
    qInfo("%d guessers: %d turned away on the road, %d answered, %d refused (the slowest after %lld ms); the viewer "
          "with the right password took %lld ms",
          Guessers, turnedAway, answered, refused, slowestRefusal, took);
    QVERIFY2(host.isAlive(), qPrintable(host.host.output()));
    // Beyond the shares that the time allowed and the waiting line, every password was refused at once.
    QVERIFY(refused > 0);
    QVERIFY2(slowestRefusal < AtOnceMs, qPrintable(QString::number(slowestRefusal)));
    QVERIFY(!host.host.output().contains(QStringLiteral("Too many open files")));
}

QTEST_MAIN(TestDescriptorFlood)
#include "tst_descriptor_flood.moc"
