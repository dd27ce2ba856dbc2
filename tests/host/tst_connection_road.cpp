// The viewer connection road over loopback: preamble, session-id line, session-key proof, log-off, check-IP, expiry,
// and the road's own limits: its deadline, its caps per source and in all, and a listener short of descriptors.
#include "road_host.h"
#include "road_logon.h"
#include "road_process.h"
#include "road_viewer.h"
#include "viewer_client.h"

#include "descriptor_budget.h"
#include "global_const.h"
#include "logon_throttle.h"
#include "my_message.h"
#include "screen_channel_quota.h"
#include "tcp_socket.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <atomic>
#include <limits>

#include <memory>
#include <vector>

using qovtest::RoadHost;
using qovtest::RoadViewer;

namespace {

enum ProofKind { RightKey, OtherKey, PhraseOtherCase, RandomBytes, ShortEnvelope, Bytes1024, Length0, Length1025,
                 LengthNegative };
enum ProofOutcome { Accepted, AnsweredZero, ClosedSilently };

constexpr int UnknownChannel = 99;
// The host closes a connection it refuses well within this.
constexpr int CloseTimeout = 3000;
// A road deadline that tests can wait out; the peers that drip keep every single read alive far longer.
constexpr int ShortDeadline = 1500;
constexpr int DripStepMs = 250;
// Dripping peers are let go at the deadline; without one they would hold on long past this.
constexpr int DripBound = 12000;
const QString LogonPassword = QStringLiteral("road-pass-31");

// The host's answer to a password, given a little longer than any delay of the throttle that a test meets.
int tryPassword(qovtest::ViewerConnection& aConnection, const QString& aPassword)
{
    return qovtest::tryPassword(aConnection, aPassword, 20000);
}

QByteArray bigEndian(qint32 aValue)
{
    QByteArray bytes(4, '\0');
    qToBigEndian<qint32>(aValue, bytes.data());
    return bytes;
}

QByteArray randomBytes(int aCount)
{
    QByteArray bytes(aCount, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// Places taken on aAdmission and left again, one after the other, from each source of aSources; a source marked
// "+" left as a viewer that showed itself.
void takeAndLeave(TRoadAdmission& aAdmission, const QStringList& aSources)
{
    for (QString source : aSources) {
        const bool viewer = source.endsWith(QLatin1Char('+'));
        source.remove(QLatin1Char('+'));
        QThread earlier;
        QVERIFY(aAdmission.admit(&earlier, source, [] {}) == TRoadAdmission::Admitted);
        if (viewer)
            aAdmission.leaveAsViewer(&earlier);
        else
            aAdmission.leave(&earlier);
    }
}

// The road of a relayed viewer: a connection that the host opened itself (to a stand-in for the Internet-ID server
// here), run on a thread of its own as the Internet-ID work connection runs it. The road ends (at its deadline at the
// latest) before the object goes.
class RelayedRoad
{
public:
    explicit RelayedRoad(TConnectionRoad& aRoad)
    {
        if (!fRelay.listen(QHostAddress::LocalHost, 0))
            return;
        fWork.reset(QThread::create([this, &aRoad] {
            TTCPSocket socket;
            socket.setHost(QStringLiteral("127.0.0.1"));
            socket.setPort(fRelay.serverPort());
            socket.start();
            if (socket.waitConnected(RoadViewer::WaitTimeout))
                aRoad.run(socket);
            fEnded = true;
        }));
        fWork->start();
        if (fRelay.waitForNewConnection(RoadViewer::WaitTimeout))
            fViewer.reset(fRelay.nextPendingConnection());
    }
    ~RelayedRoad()
    {
        if (fWork)
            fWork->wait();
    }
    RelayedRoad(const RelayedRoad&) = delete;
    RelayedRoad& operator=(const RelayedRoad&) = delete;

    // The viewer's end, as the relay hands it on; null when the connection was not made.
    QTcpSocket* viewer() const { return fViewer.get(); }
    bool ended() const { return fEnded.load(); }

private:
    QTcpServer fRelay;
    std::atomic<bool> fEnded { false };
    std::unique_ptr<QThread> fWork;
    std::unique_ptr<QTcpSocket> fViewer;
};

QByteArray checkIpBody(const QString& aKey, const QString& aValue, const QString& aPadding = QString())
{
    TMyMessage message;
    message.string_param = aKey;
    message.string_param_2 = aValue;
    message.string_param_3 = aPadding;
    QByteArray body;
    message.serialize(body);
    return body;
}

} // namespace

class ConnectionRoadTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void preambleVersion_data();
    void preambleVersion();
    void proof_data();
    void proof();
    void zeroAcknowledgementEndsRoad();
    void accessAnswerOnlyOnScreenChannel_data();
    void accessAnswerOnlyOnScreenChannel();
    void idLineTrimmedAndCaseInsensitive();
    void noLiveSessionEndsAfterIdLine_data();
    void noLiveSessionEndsAfterIdLine();
    void overlongIdLineEndsRoad();
    void logOffEndsSessionAndClosesModes();
    void logOffNeverEndsNewerSession();
    void checkIp_data();
    void checkIp();
    void checkIpBodyBound_data();
    void checkIpBodyBound();
    void checkIpMapEmptiedByTimer();
    void sessionExpiry_data();
    void sessionExpiry();
    void shutdownEndsRunningConnections();
    void silentConnectionsEndAtReadTimeout();
    void drippingConnectionsEndAtDeadline();
    void relayedConnectionEndsAtDeadline();
    void relayedConnectionWaitsForRoomAmongNewcomers();
    void logonHoldsItsPlaceUntilItsPasswordIsAccepted();
    void idleLogonEndsAtDeadline();
    void passwordThatWaitsItsTurnOutlastsTheDeadline();
    void floodFromOneSourceSparesOthers();
    void roomMadeIdleFirst_data();
    void roomMadeIdleFirst();
    void waitingLetOnByNetwork_data();
    void waitingLetOnByNetwork();
    void logonEndedToMakeRoomHearsNothing();
    void listenerAcceptsAgainAfterDescriptorsRunOut();
    void listenerMadeWithoutDescriptorsOpensNoPort();
    void roadCapsFitTheDescriptorLimit_data();
    void roadCapsFitTheDescriptorLimit();

private:
    // The road's deadline, as its owner sets it, short enough for a test to wait out.
    void shortenDeadline()
    {
        TRoadAdmission::TLimits limits = fHost->admission().limits();
        limits.deadlineMs = ShortDeadline;
        fHost->admission().setLimits(limits);
    }

    std::unique_ptr<RoadHost> fHost;
};

void ConnectionRoadTest::init()
{
    fHost = std::make_unique<RoadHost>();
    QVERIFY(fHost->server().isListening());
    TGlobalHost::fInternetIdManager.clearCheckIpMap();
}

void ConnectionRoadTest::cleanup()
{
    fHost.reset();
}

void ConnectionRoadTest::preambleVersion_data()
{
    QTest::addColumn<quint32>("version");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("0") << 0u << false;
    QTest::newRow("5") << 5u << false;
    QTest::newRow("6") << 6u << true;
    QTest::newRow("7") << 7u << true;
    QTest::newRow("max") << 0xFFFFFFFFu << true;
}

// A refused version is closed before the cascade identifier is read; an accepted one, with any cascade
// identifier, goes on to its channel (a check-IP channel that stores a pair).
void ConnectionRoadTest::preambleVersion()
{
    QFETCH(quint32, version);
    QFETCH(bool, accepted);
    RoadViewer viewer;
    QVERIFY(viewer.connectTo(fHost->port()));
    viewer.writeInt32(static_cast<qint32>(version));
    if (!accepted) {
        QVERIFY(viewer.waitClosed(CloseTimeout));
        QCOMPARE(viewer.unreadBytes(), 0);
        return;
    }
    viewer.writeInt32(static_cast<qint32>(0xDEADBEEF));
    viewer.writeInt32(TConnectionRoad::ChannelCheckIp);
    const QByteArray body = checkIpBody(QStringLiteral("relay-key"), QStringLiteral("v%1").arg(version));
    viewer.writeInt32(body.size());
    viewer.writeBytes(body);
    QTRY_COMPARE_WITH_TIMEOUT(TGlobalHost::fInternetIdManager.checkIpValue(QStringLiteral("relay-key")),
                              QStringLiteral("v%1").arg(version), CloseTimeout);
}

void ConnectionRoadTest::proof_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("outcome");
    QTest::newRow("right key") << int(RightKey) << int(Accepted);
    QTest::newRow("other key") << int(OtherKey) << int(AnsweredZero);
    QTest::newRow("phrase in other case") << int(PhraseOtherCase) << int(AnsweredZero);
    // Bytes that do not decrypt get the same answer as a wrong phrase: no padding oracle.
    QTest::newRow("random bytes") << int(RandomBytes) << int(AnsweredZero);
    QTest::newRow("envelope too short") << int(ShortEnvelope) << int(AnsweredZero);
    QTest::newRow("length 1024 is read") << int(Bytes1024) << int(AnsweredZero);
    QTest::newRow("length 0") << int(Length0) << int(ClosedSilently);
    QTest::newRow("length 1025") << int(Length1025) << int(ClosedSilently);
    QTest::newRow("negative length") << int(LengthNegative) << int(ClosedSilently);
}

void ConnectionRoadTest::proof()
{
    QFETCH(int, kind);
    QFETCH(int, outcome);
    THostSession* session = RoadHost::addSession();
    QVERIFY(session);
    const quint32 key = session->keyHandle;

    RoadViewer viewer;
    QVERIFY(viewer.connectTo(fHost->port()));
    viewer.sendPreamble(6, 0, UnknownChannel);
    viewer.sendIdLine(session->id);
    switch (kind) {
    case RightKey:
        viewer.sendProof(RoadViewer::proofEnvelope(key));
        break;
    case OtherKey:
        viewer.sendProof(RoadViewer::proofEnvelope(TMyEncryption::generateOpenSSLKey()));
        break;
    case PhraseOtherCase:
        viewer.sendProof(RoadViewer::proofEnvelope(key, GlobalConst::R_AUTH_TEST_PHRASE.toUpper()));
        break;
    case RandomBytes:
        viewer.sendProof(randomBytes(52));
        break;
    case ShortEnvelope:
        viewer.sendProof(randomBytes(5));
        break;
    case Bytes1024:
        viewer.sendProof(randomBytes(1024));
        break;
    case Length0:
        viewer.writeInt32(0);
        break;
    case Length1025:
        viewer.writeInt32(1025);
        break;
    case LengthNegative:
        viewer.writeInt32(-4);
        break;
    }

    if (outcome == ClosedSilently) {
        QVERIFY(viewer.waitClosed(CloseTimeout));
        QCOMPARE(viewer.unreadBytes(), 0);
        return;
    }
    qint32 length = -1;
    QVERIFY(viewer.readInt32(length));
    if (outcome == AnsweredZero) {
        QCOMPARE(length, 0);
        QVERIFY(viewer.waitClosed(CloseTimeout));
        QCOMPARE(viewer.unreadBytes(), 0);
        QVERIFY(RoadHost::isLive(session));
        return;
    }
    QByteArray answer;
    QVERIFY(length > 0 && length <= 1024);
    QVERIFY(viewer.readBytes(length, answer));
    QString text;
    QVERIFY(TMyEncryption::decryptStrUtf16(key, answer, text));
    QCOMPARE(text, GlobalConst::R_AUTH_TEST_PHRASE);
    viewer.writeInt32(1);
    // An unlisted channel type does nothing after the proof.
    QVERIFY(viewer.waitClosed(CloseTimeout));
    QCOMPARE(viewer.unreadBytes(), 0);
}

void ConnectionRoadTest::zeroAcknowledgementEndsRoad()
{
    THostSession* session = RoadHost::addSession();
    RoadViewer viewer;
    QVERIFY(viewer.connectTo(fHost->port()));
    QVERIFY(viewer.openChannel(TConnectionRoad::ChannelScreen, session->id, session->keyHandle, 0));
    QVERIFY(viewer.waitClosed(CloseTimeout));
    QCOMPARE(viewer.unreadBytes(), 0);
}

void ConnectionRoadTest::accessAnswerOnlyOnScreenChannel_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("answered");
    QTest::newRow("screen") << int(TConnectionRoad::ChannelScreen) << true;
    QTest::newRow("command") << int(TConnectionRoad::ChannelCommand) << false;
}

void ConnectionRoadTest::accessAnswerOnlyOnScreenChannel()
{
    QFETCH(int, type);
    QFETCH(bool, answered);
    THostSession* session = RoadHost::addSession();
    RoadViewer viewer;
    QVERIFY(viewer.connectTo(fHost->port()));
    QVERIFY(viewer.openChannel(type, session->id, session->keyHandle));
    if (answered) {
        qint32 access = 0;
        QVERIFY(viewer.readInt32(access));
        QCOMPARE(access, 1);
        // The screen channel's own opening follows with its int32 0.
        qint32 opening = -1;
        QVERIFY(viewer.readInt32(opening));
        QCOMPARE(opening, 0);
        return;
    }
    // The command channel now waits for its request: an empty one ends it at once.
    viewer.writeInt32(0);
    QVERIFY(viewer.waitClosed(CloseTimeout));
    QCOMPARE(viewer.unreadBytes(), 0);
}

void ConnectionRoadTest::idLineTrimmedAndCaseInsensitive()
{
    THostSession* session = RoadHost::addSession();
    RoadViewer viewer;
    QVERIFY(viewer.connectTo(fHost->port()));
    const QString quoted = QStringLiteral("  ") + session->id.toUpper() + QStringLiteral(" \t");
    QVERIFY(viewer.openChannel(UnknownChannel, quoted, session->keyHandle));
}

void ConnectionRoadTest::noLiveSessionEndsAfterIdLine_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("loggedOff");
    QTest::newRow("screen, unknown id") << int(TConnectionRoad::ChannelScreen) << false;
    QTest::newRow("log-off, ended session") << int(TConnectionRoad::ChannelLogOff) << true;
    QTest::newRow("unlisted type, unknown id") << UnknownChannel << false;
}

void ConnectionRoadTest::noLiveSessionEndsAfterIdLine()
{
    QFETCH(int, type);
    QFETCH(bool, loggedOff);
    QString id = RoadHost::newSessionId();
    if (loggedOff) {
        THostSession* session = RoadHost::addSession(id);
        TGlobalHost::fSessionManager.deleteSession(id, false);
        QVERIFY(!RoadHost::isLive(session));
    }
    RoadViewer viewer;
    QVERIFY(viewer.connectTo(fHost->port()));
    viewer.sendPreamble(6, 0, type);
    viewer.sendIdLine(id);
    QVERIFY(viewer.waitClosed(CloseTimeout));
    QCOMPARE(viewer.unreadBytes(), 0);
}

// A session id is about 40 bytes; a peer that sends a line without end is cut off, not buffered.
void ConnectionRoadTest::overlongIdLineEndsRoad()
{
    THostSession* session = RoadHost::addSession();
    RoadViewer viewer;
    QVERIFY(viewer.connectTo(fHost->port()));
    viewer.sendPreamble(6, 0, TConnectionRoad::ChannelLogOff);
    viewer.writeBytes(session->id.toUtf8() + QByteArray(2048, ' '));
    QVERIFY(viewer.waitClosed(CloseTimeout));
    QCOMPARE(viewer.unreadBytes(), 0);
    QVERIFY(RoadHost::isLive(session));
}

void ConnectionRoadTest::logOffEndsSessionAndClosesModes()
{
    THostSession* session = RoadHost::addSession();
    THostSessionMode mode;
    mode.mode = THostSessionMode::ModeRemoteDesktop;
    session->addSessionMode(mode);

    RoadViewer viewer;
    QVERIFY(viewer.connectTo(fHost->port()));
    QVERIFY(viewer.openChannel(TConnectionRoad::ChannelLogOff, session->id, session->keyHandle));
    viewer.writeInt32(12345);
    qint32 answer = 0;
    QVERIFY(viewer.readInt32(answer));
    QCOMPARE(answer, 1);
    QVERIFY(!RoadHost::isLive(session));
    QVERIFY(mode.closed);
    QVERIFY(!TGlobalHost::fSessionManager.getSessionById(session->id, false));
    QVERIFY(viewer.waitClosed(CloseTimeout));
    TGlobalHost::fSessionManager.deleteSessionMode(*session, mode.id);
}

// The session ends between the proof and the log-off body and a new logon takes the same id: the log-off
// of the old connection must leave the new session alone.
void ConnectionRoadTest::logOffNeverEndsNewerSession()
{
    const QString id = RoadHost::newSessionId();
    THostSession* first = RoadHost::addSession(id);
    RoadViewer viewer;
    QVERIFY(viewer.connectTo(fHost->port()));
    QVERIFY(viewer.openChannel(TConnectionRoad::ChannelLogOff, id, first->keyHandle));

    TGlobalHost::fSessionManager.deleteSession(id, false);
    THostSession* second = RoadHost::addSession(id.toUpper());
    QVERIFY(second);
    viewer.writeInt32(0);
    qint32 answer = 0;
    QVERIFY(viewer.readInt32(answer));
    QCOMPARE(answer, 1);
    QVERIFY(RoadHost::isLive(second));
    QCOMPARE(TGlobalHost::fSessionManager.getSessionById(id, false), second);
}

void ConnectionRoadTest::checkIp_data()
{
    QTest::addColumn<QStringList>("pairs");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("found");
    QTest::addColumn<int>("entries");
    QTest::newRow("stored") << QStringList{"k1", "v1"} << "k1" << "v1" << true << 1;
    QTest::newRow("second value wins") << QStringList{"k1", "v1", "k1", "v2"} << "k1" << "v2" << true << 1;
    QTest::newRow("key case kept") << QStringList{"Key", "v1"} << "key" << "" << false << 1;
    QTest::newRow("= in key") << QStringList{"k=1", "v1"} << "k=1" << "" << false << 0;
    QTest::newRow("= in value") << QStringList{"k1", "v=1"} << "k1" << "" << false << 0;
    QTest::newRow("empty value") << QStringList{"k1", ""} << "k1" << "" << false << 0;
    QTest::newRow("empty key") << QStringList{"", "v1"} << "" << "" << false << 0;
}

void ConnectionRoadTest::checkIp()
{
    QFETCH(QStringList, pairs);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    QFETCH(bool, found);
    QFETCH(int, entries);
    for (int i = 0; i + 1 < pairs.size(); i += 2) {
        RoadViewer viewer;
        QVERIFY(viewer.connectTo(fHost->port()));
        viewer.sendPreamble(6, 0, TConnectionRoad::ChannelCheckIp);
        const QByteArray body = checkIpBody(pairs.at(i), pairs.at(i + 1));
        viewer.writeInt32(body.size());
        viewer.writeBytes(body);
        // The host answers nothing and closes once it has the pair.
        QVERIFY(viewer.waitClosed(CloseTimeout));
        QCOMPARE(viewer.unreadBytes(), 0);
    }
    bool isThere = false;
    QCOMPARE(TGlobalHost::fInternetIdManager.checkIpValue(key, &isThere), expected);
    QCOMPARE(isThere, found);
    QMutexLocker lock(&TGlobalHost::fInternetIdManager.fMutex);
    QCOMPARE(TGlobalHost::fInternetIdManager.fCheckIpMap.size(), entries);
}

void ConnectionRoadTest::checkIpBodyBound_data()
{
    QTest::addColumn<int>("announced");
    QTest::addColumn<bool>("stored");
    // A key and a value are short texts: 64 KiB is far more than a body needs.
    QTest::newRow("64 KiB: read and stored") << 65536 << true;
    // The body is never sent: a host that waited for it would hold the connection until its read time-out.
    QTest::newRow("64 KiB and one: closed unread") << 65537 << false;
    QTest::newRow("50 MiB and one: closed unread") << 52428801 << false;
}

void ConnectionRoadTest::checkIpBodyBound()
{
    QFETCH(int, announced);
    QFETCH(bool, stored);
    RoadViewer viewer;
    QVERIFY(viewer.connectTo(fHost->port()));
    viewer.sendPreamble(6, 0, TConnectionRoad::ChannelCheckIp);
    viewer.writeInt32(announced);
    if (!stored) {
        QVERIFY(viewer.waitClosed(CloseTimeout));
        QMutexLocker lock(&TGlobalHost::fInternetIdManager.fMutex);
        QVERIFY(TGlobalHost::fInternetIdManager.fCheckIpMap.isEmpty());
        return;
    }
    // A pair the map takes, in a body that another field fills to the byte.
    const QString key = QStringLiteral("bound-key");
    const QString value(TInternetIdManager::MaxCheckIpTextLength, QLatin1Char('v'));
    const int overhead = checkIpBody(key, value, QString(QLatin1Char('p'))).size();
    const QByteArray body = checkIpBody(key, value, QString(announced - overhead + 1, QLatin1Char('p')));
    QCOMPARE(body.size(), announced);
    viewer.writeBytes(body);
    QVERIFY(viewer.waitClosed(CloseTimeout));
    QCOMPARE(TGlobalHost::fInternetIdManager.checkIpValue(key), value);
}

void ConnectionRoadTest::checkIpMapEmptiedByTimer()
{
    TGlobalHost::fInternetIdManager.setCheckIpValue(QStringLiteral("k"), QStringLiteral("v"));
    fHost->module().checkIpTimerHandler();
    bool found = true;
    TGlobalHost::fInternetIdManager.checkIpValue(QStringLiteral("k"), &found);
    QVERIFY(!found);
}

void ConnectionRoadTest::sessionExpiry_data()
{
    QTest::addColumn<qint64>("idle");
    QTest::addColumn<bool>("endedBefore");
    QTest::addColumn<bool>("live");
    QTest::newRow("fresh") << qint64(0) << false << true;
    QTest::newRow("idle 170 s") << qint64(170000) << false << true;
    QTest::newRow("idle 180.5 s") << qint64(180500) << false << false;
    QTest::newRow("idle 1 h") << qint64(3600000) << false << false;
    QTest::newRow("already ended") << qint64(3600000) << true << false;
}

void ConnectionRoadTest::sessionExpiry()
{
    QFETCH(qint64, idle);
    QFETCH(bool, endedBefore);
    QFETCH(bool, live);
    THostSession* session = RoadHost::addSession(RoadHost::newSessionId(), idle);
    THostSessionMode mode;
    session->addSessionMode(mode);
    qint64 endedAt = 0;
    if (endedBefore) {
        TGlobalHost::fSessionManager.deleteSession(session->id, false);
        endedAt = session->deletedTime;
        mode.closed = false;
        QTRY_VERIFY(TTickCount::msecSinceEpoch() > endedAt);
    }
    fHost->module().sessionExpireTimerHandler();
    QCOMPARE(RoadHost::isLive(session), live);
    QCOMPARE(bool(mode.closed), !live && !endedBefore);
    if (endedBefore)
        QCOMPARE(session->deletedTime.load(), endedAt);
    TGlobalHost::fSessionManager.deleteSessionMode(*session, mode.id);
}

// Connections that sit in a read (silent, cut off half-way) do not hold up the module's end: it stops
// and awaits them long before their read time-out.
void ConnectionRoadTest::shutdownEndsRunningConnections()
{
    THostSession* session = RoadHost::addSession();
    RoadViewer silent;
    RoadViewer halfWay;
    RoadViewer inProof;
    QVERIFY(silent.connectTo(fHost->port()));
    QVERIFY(halfWay.connectTo(fHost->port()));
    QVERIFY(inProof.connectTo(fHost->port()));
    halfWay.writeInt32(6);
    inProof.sendPreamble(6, 0, TConnectionRoad::ChannelLogOff);
    inProof.sendIdLine(session->id);
    inProof.writeInt32(100);
    QTRY_COMPARE_WITH_TIMEOUT(fHost->server().connectionCount(), 3, CloseTimeout);

    QElapsedTimer timer;
    timer.start();
    fHost.reset();
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(silent.waitClosed(CloseTimeout));
    QVERIFY(halfWay.waitClosed(CloseTimeout));
    QVERIFY(inProof.waitClosed(CloseTimeout));
    QVERIFY(RoadHost::isLive(session));
}

// A peer that sends nothing, or stops half-way through its preamble, is closed when no byte has come for a read
// time-out, as the road's own reads would close it, however far off the road's deadline is.
void ConnectionRoadTest::silentConnectionsEndAtReadTimeout()
{
    TRoadAdmission::TLimits limits = fHost->admission().limits();
    limits.deadlineMs = 10 * TMySocketBase::DefaultReadTimeoutMs;
    fHost->admission().setLimits(limits);
    RoadViewer silent;
    RoadViewer halfWay;
    QVERIFY(silent.connectTo(fHost->port()));
    QVERIFY(halfWay.connectTo(fHost->port()));
    halfWay.writeBytes(bigEndian(6) + QByteArray(2, '\0'));
    QElapsedTimer timer;
    timer.start();
    QVERIFY(silent.waitClosed(3 * TMySocketBase::DefaultReadTimeoutMs));
    QVERIFY(halfWay.waitClosed(3 * TMySocketBase::DefaultReadTimeoutMs));
    QCOMPARE(silent.unreadBytes() + halfWay.unreadBytes(), 0);
    QVERIFY2(timer.elapsed() >= TMySocketBase::DefaultReadTimeoutMs - 1000,
             qPrintable(QString::number(timer.elapsed())));
    QTRY_COMPARE_WITH_TIMEOUT(fHost->admission().onRoad(), 0, CloseTimeout);
}

// Peers that never finish the road but keep each read alive, one byte at a time, are ended at the road's
// deadline, at every stage of the road; a viewer that proved its key before the deadline is not.
void ConnectionRoadTest::drippingConnectionsEndAtDeadline()
{
    shortenDeadline();
    THostSession* session = RoadHost::addSession();
    THostSession* provedSession = RoadHost::addSession();

    const QByteArray preamble = bigEndian(6) + bigEndian(0);
    const QByteArray idLine = session->id.toUtf8() + "\r\n";
    // What each peer sends at once, and the byte it then drips.
    const QList<QPair<QByteArray, char>> openings {
        { QByteArray(), '\x07' }, // the preamble itself, then an id line, never complete
        { preamble + bigEndian(TConnectionRoad::ChannelCommand), 'a' },
        { preamble + bigEndian(TConnectionRoad::ChannelAuth), 'b' },
        { preamble + bigEndian(TConnectionRoad::ChannelLogOff) + idLine + bigEndian(1024), 'p' },
        { preamble + bigEndian(TConnectionRoad::ChannelCheckIp) + bigEndian(60000), '<' },
    };
    std::vector<std::unique_ptr<RoadViewer>> drippers;
    for (const auto& opening : openings) {
        auto dripper = std::make_unique<RoadViewer>();
        QVERIFY(dripper->connectTo(fHost->port()));
        if (!opening.first.isEmpty())
            dripper->writeBytes(opening.first);
        drippers.push_back(std::move(dripper));
    }
    RoadViewer proved;
    QVERIFY(proved.connectTo(fHost->port()));
    QVERIFY(proved.openChannel(TConnectionRoad::ChannelLogOff, provedSession->id, provedSession->keyHandle));

    const QDeadlineTimer bound(DripBound);
    int open = int(drippers.size());
    while (open > 0 && !bound.hasExpired()) {
        open = 0;
        for (std::size_t i = 0; i < drippers.size(); ++i) {
            QTcpSocket& socket = drippers[i]->socket();
            if (socket.state() != QAbstractSocket::ConnectedState)
                continue;
            ++open;
            socket.write(QByteArray(1, openings.at(int(i)).second));
            socket.flush();
        }
        // The peers' pace, slow enough never to finish the road and fast enough to keep every read alive.
        QTest::qWait(DripStepMs);
    }
    for (std::size_t i = 0; i < drippers.size(); ++i)
        QVERIFY2(drippers[i]->socket().state() != QAbstractSocket::ConnectedState, qPrintable(QString::number(i)));
    // Each gives its place back as its thread winds down, just after its connection closed.
    QTRY_COMPARE_WITH_TIMEOUT(fHost->admission().onRoad(), 0, CloseTimeout);

    // Past the deadline, the proved viewer's log-off is still served.
    QCOMPARE(proved.socket().state(), QAbstractSocket::ConnectedState);
    proved.writeInt32(1);
    qint32 answer = 0;
    QVERIFY(proved.readInt32(answer));
    QCOMPARE(answer, 1);
    QVERIFY(!RoadHost::isLive(provedSession));
    QVERIFY(RoadHost::isLive(session));
}

// A relayed viewer comes on a connection that the host opened itself (to the Internet-ID server) and runs the
// road on that connection's thread: it takes its place there, under the relay's name, with the same deadline.
void ConnectionRoadTest::relayedConnectionEndsAtDeadline()
{
    shortenDeadline();
    RelayedRoad relayed(fHost->module().road());
    QTcpSocket* viewer = relayed.viewer();
    QVERIFY(viewer);
    viewer->write(bigEndian(6) + bigEndian(0) + bigEndian(TConnectionRoad::ChannelCommand));
    QTRY_COMPARE_WITH_TIMEOUT(fHost->admission().onRoad(TRoadAdmission::RelayedSource), 1, CloseTimeout);

    const QDeadlineTimer bound(DripBound);
    while (!relayed.ended() && !bound.hasExpired()) {
        viewer->write("r");
        viewer->flush();
        QTest::qWait(DripStepMs);
    }
    QVERIFY(relayed.ended());
    QCOMPARE(fHost->admission().onRoad(), 0);
}

// A relayed connection has no gate to wait at: on a road full of newcomers at work, which may not be ended yet, it
// waits until one of them may go, and is then served, rather than being closed at once.
void ConnectionRoadTest::relayedConnectionWaitsForRoomAmongNewcomers()
{
    TRoadAdmission& admission = fHost->admission();
    TRoadAdmission::TLimits limits = admission.limits();
    limits.total = 4;
    limits.perSource = 2;
    admission.setLimits(limits);
    std::vector<std::unique_ptr<QThread>> newcomers;
    for (int i = 0; i < limits.total; ++i) {
        newcomers.push_back(std::make_unique<QThread>());
        QCOMPARE(admission.admit(newcomers.back().get(), QStringLiteral("10.0.%1.0/24").arg(i), [] {}),
                 TRoadAdmission::Admitted);
        admission.markWorking(newcomers.back().get());
    }
    const auto leaveAll = qScopeGuard([&] {
        for (const auto& newcomer : newcomers)
            admission.leave(newcomer.get());
    });

    RelayedRoad relayed(fHost->module().road());
    QTcpSocket* viewer = relayed.viewer();
    QVERIFY(viewer);
    const QByteArray body = checkIpBody(QStringLiteral("relayed-key"), QStringLiteral("waited"));
    viewer->write(bigEndian(6) + bigEndian(0) + bigEndian(TConnectionRoad::ChannelCheckIp) + bigEndian(body.size())
                  + body);
    viewer->flush();
    QTRY_COMPARE_WITH_TIMEOUT(TGlobalHost::fInternetIdManager.checkIpValue(QStringLiteral("relayed-key")),
                              QStringLiteral("waited"), limits.newcomerMs + CloseTimeout);
}

// A logon is not known to be a viewer until its password is accepted: through its TLS handshake and its wrong
// passwords it holds its place on the road, and it gives the place back with the right one.
void ConnectionRoadTest::logonHoldsItsPlaceUntilItsPasswordIsAccepted()
{
    QVERIFY(RoadHost::allowLogon(LogonPassword));
    const auto connection = qovtest::beginLogon(fHost->port(), QStringLiteral("127.0.76.1"));
    QVERIFY(connection);
    QCOMPARE(fHost->admission().onRoad(QStringLiteral("127.0.76.0/24")), 1);
    QCOMPARE(tryPassword(*connection, QStringLiteral("wrong")), 4);
    QCOMPARE(fHost->admission().onRoad(QStringLiteral("127.0.76.0/24")), 1);
    QCOMPARE(tryPassword(*connection, LogonPassword), 6);
    QTRY_COMPARE_WITH_TIMEOUT(fHost->admission().onRoad(), 0, CloseTimeout);
}

// A logon that has finished its TLS handshake and then only takes its turns, never giving a password, is ended at
// the road's deadline like any other connection that does not show it is a viewer.
void ConnectionRoadTest::idleLogonEndsAtDeadline()
{
    shortenDeadline();
    QVERIFY(RoadHost::allowLogon(LogonPassword));
    const auto connection = qovtest::beginLogon(fHost->port(), QStringLiteral("127.0.76.2"));
    QVERIFY(connection);
    QVERIFY(connection->channelEnded(DripBound));
    QTRY_COMPARE_WITH_TIMEOUT(fHost->admission().onRoad(), 0, CloseTimeout);
}

// The deadline bounds the viewer's own pace: while its password waits for its network's turn (delays after
// wrong ones) it is held, and each answer gives the viewer a whole deadline for its next try.
void ConnectionRoadTest::passwordThatWaitsItsTurnOutlastsTheDeadline()
{
    shortenDeadline();
    QVERIFY(RoadHost::allowLogon(LogonPassword));
    // A network of its own: the throttle is the process's, and its delays grow with each wrong password.
    const auto connection = qovtest::beginLogon(fHost->port(), QStringLiteral("127.0.77.1"));
    QVERIFY(connection);
    const TLogonThrottle::Settings settings;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i <= settings.freeFailures + 1; ++i)
        QCOMPARE(tryPassword(*connection, QStringLiteral("wrong")), 4);
    // Three free tries, then waits of one and two seconds: more than the deadline, as the host's own waits.
    QVERIFY2(timer.elapsed() > ShortDeadline, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(tryPassword(*connection, LogonPassword), 6);
    QTRY_COMPARE_WITH_TIMEOUT(fHost->admission().onRoad(), 0, CloseTimeout);
}

// A flood of connections that stop after their first word, all from one network, costs the host no more than
// that network's share of the road: with descriptors as short as on a busy machine, a viewer from another network
// is served, and so are viewers of the flooding network that prove their session key, before or after the flood.
void ConnectionRoadTest::floodFromOneSourceSparesOthers()
{
    constexpr int Flood = 150;
    const TRoadAdmission::TLimits limits = fHost->admission().limits();
    THostSession* waiting = RoadHost::addSession();
    THostSession* sameNetwork = RoadHost::addSession();
    THostSession* otherNetwork = RoadHost::addSession();

    RoadViewer proved;
    QVERIFY(proved.connectTo(fHost->port()));
    QVERIFY(proved.openChannel(TConnectionRoad::ChannelLogOff, waiting->id, waiting->keyHandle));

    // Room for the flood's own sockets and the road's share of it; the flood's host side, every connection held,
    // would need three times as much again.
    qovtest::DescriptorLimit limit(qovtest::openDescriptorCount() + Flood + 200);
    QVERIFY(limit.isSet());
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    for (int i = 0; i < Flood; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QVERIFY(qovtest::connectWhileServing(*socket, fHost->port()));
        socket->write(bigEndian(6));
        socket->flush();
        flood.push_back(std::move(socket));
    }
    // The rest of the flood is let go; what stays is the network's share.
    QTRY_VERIFY_WITH_TIMEOUT(fHost->server().connectionCount() <= limits.perSource + 1, 10000);
    QVERIFY(fHost->admission().onRoad(QStringLiteral("127.0.0.0/24")) <= limits.perSource);

    RoadViewer fromOther;
    QVERIFY(fromOther.connectTo(fHost->port(), QHostAddress::LocalHostIPv6));
    QVERIFY(fromOther.openChannel(UnknownChannel, otherNetwork->id, otherNetwork->keyHandle));
    QVERIFY(fromOther.waitClosed(CloseTimeout));

    RoadViewer fromSame;
    QVERIFY(fromSame.connectTo(fHost->port()));
    QVERIFY(fromSame.openChannel(UnknownChannel, sameNetwork->id, sameNetwork->keyHandle));
    QVERIFY(fromSame.waitClosed(CloseTimeout));

    proved.writeInt32(1);
    qint32 answer = 0;
    QVERIFY(proved.readInt32(answer));
    QCOMPARE(answer, 1);
    QVERIFY(!RoadHost::isLive(waiting));
}

void ConnectionRoadTest::roomMadeIdleFirst_data()
{
    // Longer than any test.
    constexpr int Long = 600000;
    // Sources that took a place and left it before, one by one ("+": as a viewer that showed itself); then each
    // listed connection, oldest first: its source, then "i" idle or "w" at work; the newcomer's source; which goes
    // (-1: none, the newcomer waits); the road's time for a preamble and a newcomer's time, which every one listed
    // is within when they are long, and past when they are 0. A "~" among the listed: the newcomer's time passes
    // there, for those before it.
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QString>("newcomer");
    QTest::addColumn<int>("goes");
    QTest::addColumn<int>("preambleMs");
    QTest::addColumn<int>("newcomerMs");
    QTest::newRow("an idle one before older ones at work")
        << QStringList() << QStringList { "a:w", "b:i", "c:w" } << "d" << 1 << 0 << 0;
    QTest::newRow("among idle ones, the oldest of the source with most")
        << QStringList() << QStringList { "a:i", "b:i", "b:i" } << "c" << 1 << 0 << 0;
    QTest::newRow("sources with as many: the one whose oldest came first")
        << QStringList() << QStringList { "a:w", "b:i", "c:i" } << "d" << 1 << 0 << 0;
    QTest::newRow("the newcomer's source at its fill: its own idle one")
        << QStringList() << QStringList { "a:w", "a:i", "b:i" } << "a" << 1 << 0 << 0;
    QTest::newRow("the newcomer's source at its fill, all at work: its oldest")
        << QStringList() << QStringList { "b:i", "a:w", "a:w" } << "a" << 1 << 0 << 0;
    QTest::newRow("all at work: the oldest, cut off")
        << QStringList() << QStringList { "a:w", "b:w", "c:w" } << "d" << 0 << 0 << 0;
    QTest::newRow("all at work: the source that took places lately, though its place is younger")
        << QStringList { "b", "b" } << QStringList { "a:w", "b:w", "c:w" } << "d" << 1 << 0 << 0;
    QTest::newRow("places of viewers that showed themselves are not counted")
        << QStringList { "a+", "a+", "a+", "b" } << QStringList { "a:w", "b:w", "c:w" } << "d" << 1 << 0 << 0;
    QTest::newRow("places taken lately count before places held now")
        << QStringList { "c", "c" } << QStringList { "a:w", "a:w", "c:w" } << "d" << 2 << 0 << 0;
    QTest::newRow("an idle one before the source that took places lately")
        << QStringList { "a", "a", "a" } << QStringList { "a:w", "b:i", "c:w" } << "d" << 1 << 0 << 0;
    QTest::newRow("the newcomer's source at its fill: its own oldest, whoever took places lately")
        << QStringList { "b", "b", "b" } << QStringList { "a:w", "a:w", "b:w" } << "a" << 0 << 0 << 0;
    QTest::newRow("newcomers: one still sending its preamble stays, sources that came back go")
        << QStringList { "a", "c" } << QStringList { "a:w", "b:i", "c:w" } << "d" << 0 << Long << Long;
    QTest::newRow("newcomers: those at work and one sending its preamble stay, the connection waits")
        << QStringList() << QStringList { "a:w", "b:i", "c:w" } << "d" << -1 << Long << Long;
    QTest::newRow("newcomers: one sending its preamble goes before those at work past their time")
        << QStringList() << QStringList { "a:w", "b:i", "c:w" } << "d" << 1 << Long << 0;
    QTest::newRow("newcomers: one sending its preamble ranks first, the connection waits for it to be at work")
        << QStringList() << QStringList { "a:w", "b:w", "~", "c:i" } << "d" << -1 << Long << 1000;
    QTest::newRow("newcomers: the connection's source at its fill still makes room in it")
        << QStringList() << QStringList { "a:w", "a:w", "b:w" } << "a" << 0 << Long << Long;
}

// Which listed connection goes when a newcomer needs its place (three places, two per source): one that has not
// sent a whole preamble in its time while any can, and among the others the rules of places taken lately, idleness,
// crowding and age, sparing newcomers from networks that took no other place lately. The one that goes is ended at
// once, a logon like any other.
void ConnectionRoadTest::roomMadeIdleFirst()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, listed);
    QFETCH(QString, newcomer);
    QFETCH(int, goes);
    QFETCH(int, preambleMs);
    QFETCH(int, newcomerMs);
    TRoadAdmission admission;
    TRoadAdmission::TLimits limits;
    limits.total = 3;
    limits.perSource = 2;
    limits.preambleMs = preambleMs;
    limits.newcomerMs = newcomerMs;
    admission.setLimits(limits);
    takeAndLeave(admission, before);
    const int agedBefore = listed.indexOf(QStringLiteral("~"));
    listed.removeAll(QStringLiteral("~"));
    // Stand-ins for the connection threads: the admission only tells them apart.
    std::vector<std::unique_ptr<QThread>> connections;
    std::vector<int> stopped;
    for (int i = 0; i <= listed.size(); ++i) {
        if (i == agedBefore)
            QTest::qWait(newcomerMs + 100);
        connections.push_back(std::make_unique<QThread>());
        const QStringList entry = i < listed.size() ? listed.at(i).split(':') : QStringList { newcomer, "i" };
        const bool waits = i == listed.size() && goes < 0;
        QCOMPARE(admission.admit(connections.back().get(), entry.at(0), [i, &stopped] { stopped.push_back(i); }),
                 waits ? TRoadAdmission::RoadFull : TRoadAdmission::Admitted);
        if (entry.at(1) == "w")
            admission.markWorking(connections.back().get());
    }
    QCOMPARE(stopped, goes < 0 ? std::vector<int> {} : std::vector<int> { goes });
    // The one that goes no longer counts against the caps, but stays listed until it has gone.
    QCOMPARE(admission.onRoad(), listed.size() + (goes < 0 ? 0 : 1));
}

void ConnectionRoadTest::waitingLetOnByNetwork_data()
{
    // Sources that took a place and left it before; sources listed now; sources of the connections that wait for
    // room, in order of arrival.
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QStringList>("waiting");
    QTest::addColumn<int>("first");
    QTest::newRow("all alike: the first to come") << QStringList() << QStringList() << QStringList { "c", "d" } << 0;
    QTest::newRow("a network without a place before those that have one")
        << QStringList() << QStringList { "a", "a", "b" } << QStringList { "a", "b", "c" } << 2;
    QTest::newRow("fewest places first") << QStringList() << QStringList { "a", "a", "b" } << QStringList { "a", "b" }
                                         << 1;
    QTest::newRow("as many places: the one that took fewer lately")
        << QStringList { "b", "b" } << QStringList { "a", "b" } << QStringList { "b", "a" } << 1;
    QTest::newRow("none waiting") << QStringList() << QStringList { "a" } << QStringList() << -1;
}

// When ended connections still hold the road's room, those that wait for it are let on network by network: first
// the one whose network has fewest on the road, then the one whose network took fewest places lately, then the
// first to come. A network without a place never waits behind the returns of those that have one.
void ConnectionRoadTest::waitingLetOnByNetwork()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, listed);
    QFETCH(QStringList, waiting);
    QFETCH(int, first);
    TRoadAdmission admission;
    takeAndLeave(admission, before);
    std::vector<std::unique_ptr<QThread>> connections;
    for (const QString& source : listed) {
        connections.push_back(std::make_unique<QThread>());
        QCOMPARE(admission.admit(connections.back().get(), source, [] {}), TRoadAdmission::Admitted);
    }
    QCOMPARE(admission.firstToAdmit(waiting), first);
}

// A logon at work whose place the road takes for a newcomer (all on it being at work) is ended at once: it hears
// nothing, for the host has a password and has not weighed the logon's; the viewer may come again.
void ConnectionRoadTest::logonEndedToMakeRoomHearsNothing()
{
    QVERIFY(RoadHost::allowLogon(LogonPassword));
    TRoadAdmission::TLimits limits = fHost->admission().limits();
    limits.total = 2;
    limits.perSource = 2;
    // No newcomer's time: a connection at work may go as soon as it is the oldest.
    limits.newcomerMs = 0;
    fHost->admission().setLimits(limits);

    const auto viewer = qovtest::beginLogon(fHost->port(), QStringLiteral("127.0.80.1"));
    QVERIFY(viewer);
    // Another logon at work fills the road; the newcomer's preamble shows it is at work too.
    qovtest::ViewerConnection other(QStringLiteral("127.0.81.1"));
    QVERIFY(other.open(fHost->port(), qovtest::ViewerConnection::ChannelAuth, RoadHost::newSessionId()));
    QTRY_VERIFY_WITH_TIMEOUT(other.socket().unreadBytes() >= 4, CloseTimeout);
    qovtest::ViewerConnection newcomer(QStringLiteral("127.0.82.1"));
    QVERIFY(newcomer.open(fHost->port(), qovtest::ViewerConnection::ChannelAuth, RoadHost::newSessionId()));
    QTRY_VERIFY_WITH_TIMEOUT(newcomer.socket().unreadBytes() >= 4, CloseTimeout);

    QVERIFY(viewer->channelEnded(CloseTimeout));
    TMyMessage answer;
    QVERIFY2(!viewer->receive(answer, 0),
             qPrintable(QStringLiteral("%1 (%2)").arg(answer.code).arg(answer.int_32_param)));
    // The two at work that came later keep their places.
    QVERIFY(!other.closedByHost(0));
    QVERIFY(!newcomer.closedByHost(0));
    QTRY_COMPARE_WITH_TIMEOUT(fHost->admission().onRoad(), 2, CloseTimeout);
    // The viewer comes again and logs on: the road makes room for it as for any newcomer.
    const qovtest::ViewerLogon again = qovtest::logOn(fHost->port(), LogonPassword, QStringLiteral("127.0.80.1"));
    QVERIFY2(again.ok, qPrintable(again.failure));
}

// An accept that fails for want of descriptors must not stop the listener for good: once descriptors are free
// again, the viewer that was waiting is served.
void ConnectionRoadTest::listenerAcceptsAgainAfterDescriptorsRunOut()
{
    THostSession* session = RoadHost::addSession();
    QSignalSpy refused(&fHost->server(), &QTcpServer::acceptError);
    qovtest::DescriptorLimit limit(qovtest::openDescriptorCount() + 32);
    QVERIFY(limit.isSet());
    QVERIFY(limit.exhaust() > 0);
    limit.freeOne(); // the viewer's own socket
    RoadViewer viewer;
    QVERIFY(viewer.connectTo(fHost->port()));
    QVERIFY(refused.wait(CloseTimeout) || !refused.isEmpty());
    limit.freeAll();
    QVERIFY(viewer.openChannel(UnknownChannel, session->id, session->keyHandle));
    QVERIFY(viewer.waitClosed(CloseTimeout));
}

// With no descriptor left, the gate that takes the listener's connections cannot be made: the port stays closed
// rather than taking connections that nothing would serve, and the process lives on.
void ConnectionRoadTest::listenerMadeWithoutDescriptorsOpensNoPort()
{
    QTest::ignoreMessage(QtWarningMsg, "The viewer port is not opened: the process had no descriptor or thread left "
                                       "for the gate that takes its connections.");
    bool listening = true;
    {
        qovtest::DescriptorLimit limit(qovtest::openDescriptorCount() + 32);
        QVERIFY(limit.isSet());
        QVERIFY(limit.exhaust() > 0);
        TTcpServer server(fHost->module().road());
        listening = server.listen(QHostAddress::LocalHost, 0);
    }
    QVERIFY(!listening);
}

void ConnectionRoadTest::roadCapsFitTheDescriptorLimit_data()
{
    QTest::addColumn<qint64>("limit");
    QTest::newRow("a desktop session's 1024") << qint64(1024);
    QTest::newRow("4096") << qint64(4096);
    QTest::newRow("a service's million") << qint64(1048576);
    QTest::newRow("unlimited") << qint64(std::numeric_limits<int>::max());
}

// Twice the caps (connections ended to make room count until they have gone), each connection at its dearest,
// beside what the host keeps for itself and its screen channels, stay within the limit.
void ConnectionRoadTest::roadCapsFitTheDescriptorLimit()
{
    QFETCH(qint64, limit);
    const TRoadAdmission::TLimits caps = TDescriptorBudget::roadLimits(limit);
    const qint64 kept = TDescriptorBudget::ForProcess + TDescriptorBudget::ForViewerChannels
        + qint64(TScreenChannelQuota::Total) * TDescriptorBudget::PerScreenChannel + TDescriptorBudget::ForGate;
    QVERIFY(2 * qint64(caps.total) * TDescriptorBudget::PerRoadConnection + kept <= limit);
    QVERIFY(caps.total >= 16);
    QVERIFY(caps.perSource >= 2 && caps.perSource <= caps.total / 2);
    QVERIFY(caps.total <= TDescriptorBudget::MaxOnRoad && caps.perSource <= TDescriptorBudget::MaxPerSource);
}

QTEST_MAIN(ConnectionRoadTest)
#include "tst_connection_road.moc"
