// Which connection the road ends to make room, and what a logon that cannot be weighed hears, against the real
// program under the descriptor limit of a desktop session: a viewer at work outlasts crowds that only hold places
// on the road, a viewer new to the host gets in within seconds however many networks keep coming back to hold a
// logon's place, nobody behind a full line of guessers hears that the host has no password, and a burst of
// connections that arrive together is accepted and served, every one.
#include <QtTest>

#include <QElapsedTimer>
#include <QUuid>

#include <memory>
#include <vector>

#include "road_crowd.h"
#include "road_limited_host.h"
#include "road_logon.h"
#include "viewer_client.h"

#include "descriptor_budget.h"
#include "logon_throttle.h"
#include "my_message.h"
#include "tcp_socket.h"

using namespace qovtest;

namespace {

const QString Password = QStringLiteral("4711");
const QString Wrong = QStringLiteral("0000");
// A logon's own steps, with some room for a loaded machine.
constexpr int LogonMs = 30000;
// A viewer new to the host, from its connect to its session (or a logged-on viewer's channel, from its connect to
// the host's answer to its proof), on a road that others keep full: a few seconds. Well below the host's read
// time-out (15 s) and the road's deadline (30 s), which end the places of peers that hold them and say nothing.
constexpr int NewcomerMs = 8000;
// The program's line of waiting passwords empties one every three seconds; ten of them.
constexpr int LineMs = 60000;
// Guessers keep sending passwords for this long.
constexpr int GuessingMs = 30000;
// A crowd new to the host turns the road over within this: its first pass is let on as the road's newcomers of a
// moment ago are served or their time runs out, and after it every network of it has come back.
constexpr int TurnOverMs = 120000;

enum Crowd {
    // Peers that connect and send nothing, each holding a place, and connect again when the host closes them.
    IdleHolders,
    // Peers that open a logon (a whole valid preamble and a session-id line) and then say nothing, each holding a
    // place at work, and connect again when the host closes them.
    LogonHolders,
    // Wrong passwords, each from a network of its own, again and again.
    Guessers,
};
enum Stage {
    // The crowd is there first; the viewer connects into it.
    BeforeConnect,
    // The viewer has sent its preamble and the host has answered its first word when the crowd comes.
    MidPreamble,
    // The viewer's TLS channel is up and the host's first message is in when the crowd comes.
    MidLogon,
};

// The road's caps in the program under the desktop's limit.
TRoadAdmission::TLimits programCaps()
{
    return TDescriptorBudget::roadLimits(LimitedViewerHost::DesktopLimit);
}

} // namespace

class TestRoadChoice : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void viewerAmongCrowd_data();
    void viewerAmongCrowd();
    void burstIsAcceptedAndServed();
};

void TestRoadChoice::initTestCase()
{
    // The crowds' own connections need more descriptors than the host may have.
    QVERIFY(raiseOwnDescriptorLimit());
}

void TestRoadChoice::viewerAmongCrowd_data()
{
    QTest::addColumn<int>("crowd");
    QTest::addColumn<int>("peers");
    // How soon a holder comes back after the host closed it, on average.
    QTest::addColumn<int>("paceMs");
    QTest::addColumn<int>("stage");
    // Viewers, each from a network new to the host: single logons one after the other into the crowd, or viewers
    // all on their way when it comes.
    QTest::addColumn<int>("viewers");
    QTest::newRow("new networks among 200 networks holding an idle place each")
        << int(IdleHolders) << 200 << 1000 << int(BeforeConnect) << 5;
    QTest::newRow("new networks among 400 networks holding an idle place each")
        << int(IdleHolders) << 400 << 2000 << int(BeforeConnect) << 5;
    QTest::newRow("new networks among 200 networks holding a logon's place each")
        << int(LogonHolders) << 200 << 100 << int(BeforeConnect) << 5;
    QTest::newRow("new networks among 400 networks holding a logon's place each")
        << int(LogonHolders) << 400 << 100 << int(BeforeConnect) << 5;
    QTest::newRow("new networks among 400 networks back as soon as closed")
        << int(LogonHolders) << 400 << 0 << int(BeforeConnect) << 5;
    QTest::newRow("viewers mid-preamble while 200 networks take idle places")
        << int(IdleHolders) << 200 << 1000 << int(MidPreamble) << 10;
    QTest::newRow("viewers mid-logon while 200 networks take idle places")
        << int(IdleHolders) << 200 << 1000 << int(MidLogon) << 10;
    QTest::newRow("new network behind 40 guessers") << int(Guessers) << 40 << 0 << int(BeforeConnect) << 1;
}

// A viewer's logon, begun before, during or after the crowd comes, gets through: the road ends connections that
// only hold a place before any viewer at work, and among those at work the places of networks that keep coming
// back; a viewer that came into the crowd logs on within seconds, and its further channels pass the road as soon.
// Behind guessers, a password is weighed in its turn or, beyond the line, closed without an answer: nobody hears
// that the host has no password.
void TestRoadChoice::viewerAmongCrowd()
{
    QFETCH(int, crowd);
    QFETCH(int, peers);
    QFETCH(int, paceMs);
    QFETCH(int, stage);
    QFETCH(int, viewers);
    LimitedViewerHost program;
    QVERIFY(program.start(Password));
    const quint16 port = program.host.port();

    if (crowd == Guessers) {
        PasswordGuessers guessers(port, peers, 1, Wrong, LineMs, GuessingMs);
        QTRY_VERIFY_WITH_TIMEOUT(guessers.allSent(), LineMs);
        const auto viewer = beginLogon(port, QStringLiteral("127.2.0.1"));
        QVERIFY(viewer);
        int refusal = 0;
        const int answer = tryPassword(*viewer, Password, LineMs, &refusal);
        const bool closed = answer == 0 && viewer->channelEnded(LogonMs);
        QVERIFY(guessers.wait(GuessingMs + LineMs + LogonMs));
        qInfo("%d guessers for %d ms: %d weighed, %d closed unanswered, %d turned away on the road, %d told the "
              "host has no password; the viewer's answer %d (%d)%s",
              peers, GuessingMs, guessers.guesses(PasswordGuess::Weighed), guessers.guesses(PasswordGuess::Cut),
              guessers.guesses(PasswordGuess::TurnedAway), guessers.guesses(PasswordGuess::Refused), answer, refusal,
              closed ? ", closed without one" : "");
        // Accepted once its turn came, or closed without an answer: never told something false about the host.
        QVERIFY2(answer == 6 || closed, qPrintable(QStringLiteral("%1 (%2)").arg(answer).arg(refusal)));
        QCOMPARE(guessers.guesses(PasswordGuess::Refused), 0);
        QCOMPARE(guessers.guesses(PasswordGuess::Pending), 0);
        // Some were weighed, and those beyond the line were closed.
        QVERIFY(guessers.guesses(PasswordGuess::Weighed) > 0);
        QVERIFY(guessers.guesses(PasswordGuess::Cut) > 0);
        // Once the guessers have gone, the viewer gets its turn.
        if (answer != 6) {
            QElapsedTimer since;
            since.start();
            ViewerLogon logon;
            while (!logon.ok && since.elapsed() < LineMs + LogonMs)
                logon = logOn(port, Password, QStringLiteral("127.2.0.1"));
            QVERIFY2(logon.ok, qPrintable(logon.failure));
        }
        QVERIFY2(program.isAlive(), qPrintable(program.host.output()));
        return;
    }

    // The viewers that are on their way when the crowd comes.
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    std::vector<std::unique_ptr<ViewerConnection>> early;
    for (int i = 0; stage != BeforeConnect && i < viewers; ++i) {
        const QString local = QStringLiteral("127.2.%1.1").arg(i);
        if (stage == MidPreamble) {
            early.push_back(std::make_unique<ViewerConnection>(local));
            QVERIFY(early.back()->open(port, ViewerConnection::ChannelAuth, QUuid::createUuid().toString()));
        } else {
            early.push_back(beginLogon(port, local));
            QVERIFY(early.back());
        }
    }
    // Each has had the host's first word: the host has read its preamble.
    for (const auto& viewer : early)
        QTRY_VERIFY_WITH_TIMEOUT(stage == MidLogon || viewer->socket().unreadBytes() >= 4, LogonMs);

    // Crowds well beyond the road's places, ended ones that have not gone yet included.
    QVERIFY(peers > 2 * programCaps().total);
    RoadCrowd holders(port, peers, 40, crowd == LogonHolders ? logonOpening() : QByteArray(), paceMs);
    // The road is full and turning over: every further holder has made room by ending another.
    const int churn = stage == BeforeConnect ? peers : 2 * peers;
    QElapsedTimer turnOver;
    turnOver.start();
    QTRY_VERIFY_WITH_TIMEOUT(holders.closedByHost() >= churn, TurnOverMs);
    qInfo("the crowd was closed %d times in %lld ms", holders.closedByHost(), turnOver.elapsed());

    for (std::size_t i = 0; stage == MidPreamble && i < early.size(); ++i) {
        ViewerConnection& viewer = *early[i];
        PreambleAnswer preamble;
        QVERIFY2(runPreamble777(viewer, preamble), qPrintable(QStringLiteral("viewer %1 was cut off").arg(i)));
        QVERIFY(viewer.startTls());
        TMyMessage kinds;
        QVERIFY(viewer.receive(kinds) && kinds.code == 2);
    }
    // The passwords together: no more than the password budget lets through at once and its line holds.
    const TLogonThrottle::Settings throttle;
    QVERIFY(int(early.size()) <= throttle.budgetBurst + throttle.maxWaiting);
    for (const auto& viewer : early)
        sendPassword(*viewer, Password);
    for (std::size_t i = 0; i < early.size(); ++i) {
        TMyMessage answer;
        QVERIFY2(early[i]->receive(answer, LogonMs) && answer.code == 6,
                 qPrintable(QStringLiteral("viewer %1, after %2 ms: %3 (%4)")
                                .arg(i)
                                .arg(sinceFirst.elapsed())
                                .arg(answer.code)
                                .arg(answer.int_32_param)));
    }
    ViewerLogon last;
    QString lastLocal;
    for (int i = 0; stage == BeforeConnect && i < viewers; ++i) {
        QElapsedTimer timer;
        timer.start();
        lastLocal = QStringLiteral("127.2.%1.1").arg(i);
        last = logOn(port, Password, lastLocal);
        QVERIFY2(last.ok, qPrintable(QStringLiteral("try %1: %2").arg(i).arg(last.failure)));
        qInfo("try %d logged on in %lld ms; the crowd was closed %d times", i, timer.elapsed(), holders.closedByHost());
        QVERIFY2(timer.elapsed() < NewcomerMs, qPrintable(QStringLiteral("try %1: %2 ms").arg(i).arg(timer.elapsed())));
    }
    // The logged-on viewer's further channels, from the network it logged on from.
    for (const int channel : { int(ViewerConnection::ChannelCommand), int(ViewerConnection::ChannelScreen) }) {
        if (stage != BeforeConnect)
            break;
        QElapsedTimer timer;
        timer.start();
        const auto connection = openProvenChannel(port, channel, last, lastLocal);
        QVERIFY2(connection, qPrintable(QStringLiteral("channel %1 was refused").arg(channel)));
        int access = 0;
        QVERIFY(channel != ViewerConnection::ChannelScreen || connection->readInt(access));
        QCOMPARE(access, channel == ViewerConnection::ChannelScreen ? 1 : 0);
        qInfo("channel %d passed the road in %lld ms", channel, timer.elapsed());
        QVERIFY2(timer.elapsed() < NewcomerMs,
                 qPrintable(QStringLiteral("channel %1: %2 ms").arg(channel).arg(timer.elapsed())));
    }
    QVERIFY2(program.isAlive(), qPrintable(program.host.output()));
}

// Five hundred logons connect at once, each from a network of its own, ten times the road's places: the kernel
// queues every one for the listener (none is dropped to its SYN retries), and every one gets its answers, whether
// the road had room at once or made it; none is closed without a word.
void TestRoadChoice::burstIsAcceptedAndServed()
{
    constexpr int Connections = 500;
    LimitedViewerHost program;
    QVERIFY(program.start(Password));
    // The test has a network of its own: what the kernel counts here is this burst's.
    const qint64 overflowsBefore = listenOverflows();
    QVERIFY(overflowsBefore >= 0);
    const RoadBurst burst = runRoadBurst(program.host.port(), Connections, 60, 120000);
    const qint64 overflows = listenOverflows() - overflowsBefore;
    qInfo("%d connections: %d answered (p50 %.1f ms, p99 %.1f ms), %d served, %d closed unanswered, %d stalled, "
          "%d failed to connect; %lld overflows of the listen queue",
          burst.connections, burst.answered, burst.percentileMs(50), burst.percentileMs(99), burst.served,
          burst.closedUnanswered, burst.stalled, burst.connectFailed, overflows);
    // The kernel queued every connection for the listener: none was dropped to its SYN retries.
    QCOMPARE(overflows, qint64(0));
    QCOMPARE(burst.connectFailed, 0);
    QCOMPARE(burst.closedUnanswered, 0);
    QCOMPARE(burst.stalled, 0);
    QCOMPARE(burst.served, Connections);
    QVERIFY2(program.isAlive(), qPrintable(program.host.output()));
}

QTEST_MAIN(TestRoadChoice)
#include "tst_road_choice.moc"
