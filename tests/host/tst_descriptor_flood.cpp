// Peers that would use up the host's descriptors before any password, against the real program under the
// descriptor limit of a usual desktop session (1024, soft and hard): idle logons from one address, and wrong
// passwords from many networks at once. The host stays up, turns away at once what lies beyond its caps, closes
// at once and without an answer every password it cannot weigh now, and a viewer from a network new to it still
// logs on.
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

#include "road_limited_host.h"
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
constexpr int Limit = LimitedViewerHost::DesktopLimit;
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

using LimitedHost = LimitedViewerHost;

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
    QVERIFY(host.start(Password));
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
    QVERIFY(host.start(Password));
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
    QVERIFY(host.start(Password));
    const quint16 port = host.host.port();
    PasswordGuessers guessers(port, Guessers, 1, Wrong, LogonBoundMs);
    // Once every guesser has given its password (or was turned away before), while some still wait for their
    // turn, a viewer from a network new to the host logs on.
    QTRY_VERIFY_WITH_TIMEOUT(guessers.allSent(), LogonBoundMs);
    qint64 took = 0;
    const ViewerLogon logon = logOnWithin(port, QStringLiteral("127.2.0.1"), LogonBoundMs, took);
    QVERIFY2(logon.ok, qPrintable(logon.failure + QLatin1Char('\n') + host.host.output()));
    QVERIFY(guessers.wait(LogonBoundMs + 60000));

    const int turnedAway = guessers.count(PasswordGuess::TurnedAway);
    const int weighed = guessers.count(PasswordGuess::Weighed);
    const int closed = guessers.count(PasswordGuess::Cut);
    const QVector<qint64> closings = guessers.times(PasswordGuess::Cut);
    qInfo("%d guessers: %d turned away on the road, %d weighed, %d closed unanswered (after %lld to %lld ms), %d "
          "told the host has no password; the viewer with the right password took %lld ms",
          Guessers, turnedAway, weighed, closed, closings.value(0, -1), closings.value(closings.size() - 1, -1),
          guessers.count(PasswordGuess::Refused), took);
    QVERIFY2(host.isAlive(), qPrintable(host.host.output()));
    // Every password was weighed or closed without an answer: none heard that the host has no password.
    QCOMPARE(guessers.count(PasswordGuess::Refused), 0);
    QCOMPARE(turnedAway + weighed + closed, Guessers);
    // Beyond the shares that the time allowed and the waiting line, passwords were closed at once, every one: the
    // slowest too. (A password whose place on the road went to a later guesser was closed at once as well: those
    // places went while the guessers came, within moments of their passwords.)
    QVERIFY(closed > 0);
    QVERIFY2(closings.last() < AtOnceMs, qPrintable(QString::number(closings.last())));
    QVERIFY(!host.host.output().contains(QStringLiteral("Too many open files")));
}

QTEST_MAIN(TestDescriptorFlood)
#include "tst_descriptor_flood.moc"
