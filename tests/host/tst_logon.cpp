// The viewer logon against the real program over loopback, driven by the test viewer.
#include <QtTest>

#include <QElapsedTimer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>

#include <memory>
#include <thread>

#include "my_message.h"
#include "openssl_msg_transport_thread.h"
#include "version.h"
#include "viewer_client.h"
#include "viewer_host.h"
#include "wire_format.h"

using qovtest::ViewerConnection;

namespace {

const QString Password = QStringLiteral("4711");

// A new logon up to the TLS phase's first message (2): road preamble, request 777, TLS.
std::unique_ptr<ViewerConnection> beginTlsLogon(quint16 aPort, TMyMessage& aKinds,
                                                const QString& aLocal = QStringLiteral("127.0.0.1"),
                                                const QString& aSessionId = QUuid::createUuid().toString())
{
    auto connection = std::make_unique<ViewerConnection>(aLocal);
    qovtest::PreambleAnswer preamble;
    if (!connection->open(aPort, ViewerConnection::ChannelAuth, aSessionId)
        || !qovtest::runPreamble777(*connection, preamble) || !connection->startTls()
        || !connection->receive(aKinds) || aKinds.code != 2)
        return nullptr;
    return connection;
}

void sendCode(ViewerConnection& aConnection, int aCode, int aInt32 = 0, const QString& aText = QString(),
              const QByteArray& aData = {})
{
    TMyMessage message;
    message.code = aCode;
    message.int_32_param = aInt32;
    message.string_param = aText;
    message.data = aData;
    aConnection.send(message);
}

QByteArray viewerVersion()
{
    TVersion version;
    version.product = QStringLiteral("test viewer");
    QByteArray bytes;
    version.serialize(bytes);
    return bytes;
}

// The logon ended without an answer: the host closed the connection, nothing further came.
bool endedWithoutAnswer(ViewerConnection& aConnection)
{
    TMyMessage stray;
    return aConnection.channelEnded(10000) && !aConnection.receive(stray, 0);
}

QByteArray be32(qint32 aValue)
{
    return TWireWriter::encode<qint32>(aValue, TByteOrder::BigEndian);
}

// A viewer whose TLS client sits behind a loopback bridge, so that the first bytes of its handshake can leave in
// the same write as its last plain word, before the host has answered that word. Everything runs on the test's
// thread and moves while the test waits with QTRY_*.
struct EarlyHandshakeViewer
{
    QTcpServer bridge;
    QSslSocket tls;              // the viewer's TLS client, connected to the bridge
    QTcpSocket* inner = nullptr; // the bridge's end of it
    QTcpSocket wire;             // the connection to the host
    QByteArray plainAnswer;      // the host's plain bytes after the last plain word
    int plainAnswerSize = 0;
    QByteArray fromHost;         // decrypted bytes from the host
    int answeredTurns = 0;       // host turns that the viewer has answered with a turn of its own

    // Takes aCount bytes of the host's plain stream; empty when they do not come.
    QByteArray readPlain(int aCount)
    {
        QDeadlineTimer deadline(10000);
        while (wire.bytesAvailable() < aCount && !deadline.hasExpired())
            QTest::qWait(5);
        return wire.bytesAvailable() >= aCount ? wire.read(aCount) : QByteArray();
    }

    // From here on the bridge relays both ways; the first aPlainAnswer bytes from the host are plain and kept.
    void relay(int aPlainAnswer)
    {
        plainAnswerSize = aPlainAnswer;
        QObject::connect(&wire, &QTcpSocket::readyRead, [this] {
            const int plain = qMin<qint64>(plainAnswerSize - plainAnswer.size(), wire.bytesAvailable());
            plainAnswer += wire.read(plain);
            inner->write(wire.readAll());
        });
        QObject::connect(inner, &QTcpSocket::readyRead, [this] { wire.write(inner->readAll()); });
        QObject::connect(&tls, &QSslSocket::readyRead, [this] {
            fromHost += tls.readAll();
            answerTurns();
        });
    }

    // As a channel client does: the hello, the first turn (nothing to deliver), and from then on one turn (again
    // nothing) for each turn of the host, for as long as the test runs. The host's first message may come in any
    // of its turns.
    void startChannel()
    {
        tls.write(TWireWriter::encode<qint32>(TOpenSSLMsgTransportThread::Hello, TByteOrder::LittleEndian)
                  + TWireWriter::encode<qint32>(TOpenSSLMsgTransportThread::TurnNothing, TByteOrder::LittleEndian));
        answeredTurns = 0;
        answerTurns();
    }

    void answerTurns()
    {
        for (const int turns = hostTurns(); answeredTurns < turns; ++answeredTurns)
            tls.write(TWireWriter::encode<qint32>(TOpenSSLMsgTransportThread::TurnNothing, TByteOrder::LittleEndian));
    }

    // The host's complete turns behind its hello.
    int hostTurns() const
    {
        int turns = 0;
        qint64 at = 4;
        for (;; ++turns) {
            if (fromHost.size() < at + 4)
                return turns;
            const qint32 command = TWireReader::decode<qint32>(fromHost.constData() + at, TByteOrder::LittleEndian);
            at += 4;
            while (command == TOpenSSLMsgTransportThread::TurnMessages) {
                if (fromHost.size() < at + 8)
                    return turns;
                const qint64 length = TWireReader::decode<qint64>(fromHost.constData() + at, TByteOrder::LittleEndian);
                at += 8 + qMax<qint64>(length, 0);
                if (length <= 0)
                    break;
            }
            if (fromHost.size() < at)
                return turns;
        }
    }
};

} // namespace

class TestLogon : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void fullLogon();
    void wrongPasswordThenRight();
    void noHashStored();
    void inactiveKindEndsLogon();
    void outOfOrder_data();
    void outOfOrder();
    void answersKeepRequestOrder_data();
    void answersKeepRequestOrder();
    void twoKeysOnlySecondProves_data();
    void twoKeysOnlySecondProves();
    void request777Words();
    void resume_data();
    void resume();
    void resumeProofLength_data();
    void resumeProofLength();
    void handshakeRightBehindLastPlainWord_data();
    void handshakeRightBehindLastPlainWord();
    void oversizedEntryEndsChannel();
    void bruteForceDelayGrowsPerAddress();

private:
    // Password accepted (6) and version exchanged (8): ready for message 9.
    std::unique_ptr<ViewerConnection> logonUpToKey(const QString& aSessionId);

    qovtest::ViewerTestHost fHost;
    quint16 fPort = 0;
};

void TestLogon::initTestCase()
{
    QVERIFY(fHost.start(Password));
    fPort = fHost.port();
}

std::unique_ptr<ViewerConnection> TestLogon::logonUpToKey(const QString& aSessionId)
{
    TMyMessage received;
    auto connection = beginTlsLogon(fPort, received, QStringLiteral("127.0.0.1"), aSessionId);
    if (!connection)
        return nullptr;
    sendCode(*connection, 3, 1, Password);
    if (!connection->receive(received) || received.code != 6)
        return nullptr;
    sendCode(*connection, 8, 0, QString(), viewerVersion());
    if (!connection->receive(received) || received.code != 8)
        return nullptr;
    return connection;
}

void TestLogon::fullLogon()
{
    TMyMessage kinds;
    auto connection = beginTlsLogon(fPort, kinds);
    QVERIFY(connection);
    QCOMPARE(kinds.int_32_param, 1);
    QVERIFY(!QUuid::fromString(kinds.string_param).isNull());

    sendCode(*connection, 5); // no handler takes it; nothing changes
    sendCode(*connection, 3, 1, Password);
    TMyMessage received;
    QVERIFY(connection->receive(received));
    QCOMPARE(received.code, 6);
    sendCode(*connection, 8, 0, QString(), viewerVersion());
    QVERIFY(connection->receive(received));
    QCOMPARE(received.code, 8);
    TVersion hostVersion;
    hostVersion.unSerialize(received.data);
    QCOMPARE(hostVersion.version, 70250);
    QCOMPARE(hostVersion.product, QStringLiteral("QOV"));
    QCOMPARE(hostVersion.protocol_version, 7);

    sendCode(*connection, 9);
    QVERIFY(connection->receive(received));
    QCOMPARE(received.code, 10);
    QCOMPARE(received.data.size(), 32);
    qovtest::ViewerLogon logon;
    logon.sessionKey = received.data;
    const QString text = QStringLiteral("Proof Text");
    sendCode(*connection, 7, 0, text, qovtest::encryptUnder(logon.sessionKey, text));
    QVERIFY(connection->channelEnded(10000));
    QCOMPARE(connection->channelError(), 0); // closed by the host's 30

    // The high-level viewer does the same, and its session passes the proof on another channel.
    logon = qovtest::logOn(fPort, Password);
    QVERIFY2(logon.ok, qPrintable(logon.failure));
    QVERIFY(qovtest::openProvenChannel(fPort, ViewerConnection::ChannelCommand, logon));
}

void TestLogon::wrongPasswordThenRight()
{
    TMyMessage received;
    auto connection = beginTlsLogon(fPort, received);
    QVERIFY(connection);
    sendCode(*connection, 3, 1, QStringLiteral("wrong"));
    QVERIFY(connection->receive(received));
    QCOMPARE(received.code, 4);
    QCOMPARE(received.int_32_param, 1002);
    sendCode(*connection, 3, 1, Password);
    QVERIFY(connection->receive(received));
    QCOMPARE(received.code, 6);
}

void TestLogon::noHashStored()
{
    QVERIFY(fHost.setSecurity(QString()));
    const auto restore = qScopeGuard([this] { fHost.setSecurity(Password); });
    TMyMessage received;
    auto connection = beginTlsLogon(fPort, received);
    QVERIFY(connection);
    sendCode(*connection, 3, 1, Password);
    QVERIFY(connection->receive(received));
    QCOMPARE(received.code, 4);
    QCOMPARE(received.int_32_param, 1001);
}

void TestLogon::inactiveKindEndsLogon()
{
    TMyMessage received;
    auto connection = beginTlsLogon(fPort, received);
    QVERIFY(connection);
    sendCode(*connection, 3, 2, Password); // only kind 1 is on
    QVERIFY(endedWithoutAnswer(*connection));
}

void TestLogon::outOfOrder_data()
{
    QTest::addColumn<QList<int>>("accepted"); // steps done first: 3 (password), 8 (version), 9 (key)
    QTest::addColumn<int>("code");
    QTest::newRow("8 before the password") << QList<int>() << 8;
    QTest::newRow("9 before the password") << QList<int>() << 9;
    QTest::newRow("7 before the password") << QList<int>() << 7;
    QTest::newRow("7 before the version") << QList<int>({ 3, 9 }) << 7;
    QTest::newRow("7 before a key") << QList<int>({ 3, 8 }) << 7;
}

void TestLogon::outOfOrder()
{
    QFETCH(QList<int>, accepted);
    QFETCH(int, code);
    TMyMessage received;
    auto connection = beginTlsLogon(fPort, received);
    QVERIFY(connection);
    QByteArray key(32, 'k');
    for (int step : accepted) {
        sendCode(*connection, step, 1, Password, step == 8 ? viewerVersion() : QByteArray());
        QVERIFY(connection->receive(received));
        if (step == 9)
            key = received.data;
    }
    sendCode(*connection, code, 0, QStringLiteral("text"), qovtest::encryptUnder(key, QStringLiteral("text")));
    QVERIFY(endedWithoutAnswer(*connection));
}

void TestLogon::answersKeepRequestOrder_data()
{
    // Requests sent together, one after the other, and the codes of the answers in the order they arrive.
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QList<int>>("answers");
    QTest::newRow("wrong password, then the right one") << QStringList { "wrong", "password" } << QList<int> { 4, 6 };
    QTest::newRow("password, version, key") << QStringList { "password", "version", "key" } << QList<int> { 6, 8, 10 };
    QTest::newRow("password, version, two keys") << QStringList { "password", "version", "key", "key" }
                                                  << QList<int> { 6, 8, 10, 10 };
}

void TestLogon::answersKeepRequestOrder()
{
    QFETCH(QStringList, requests);
    QFETCH(QList<int>, answers);
    TMyMessage received;
    auto connection = beginTlsLogon(fPort, received);
    QVERIFY(connection);
    for (const QString& request : qAsConst(requests)) {
        if (request == "wrong" || request == "password")
            sendCode(*connection, 3, 1, request == "wrong" ? QStringLiteral("not it") : Password);
        else if (request == "version")
            sendCode(*connection, 8, 0, QString(), viewerVersion());
        else
            sendCode(*connection, 9);
    }
    QList<int> got;
    while (got.size() < answers.size() && connection->receive(received))
        got.append(received.code);
    QCOMPARE(got, answers);
}

void TestLogon::twoKeysOnlySecondProves_data()
{
    QTest::addColumn<bool>("proveWithSecond");
    QTest::addColumn<bool>("caseDiffers"); // the encrypted text differs from the plain one in letter case only
    QTest::newRow("proof under the first key") << false << false;
    QTest::newRow("proof under the second key") << true << false;
    QTest::newRow("second key, text in other case") << true << true;
}

void TestLogon::twoKeysOnlySecondProves()
{
    QFETCH(bool, proveWithSecond);
    QFETCH(bool, caseDiffers);
    qovtest::ViewerLogon first, second;
    first.sessionId = second.sessionId = QUuid::createUuid().toString();
    auto connection = logonUpToKey(first.sessionId);
    QVERIFY(connection);
    TMyMessage received;
    sendCode(*connection, 9);
    QVERIFY(connection->receive(received));
    first.sessionKey = received.data;
    sendCode(*connection, 9);
    QVERIFY(connection->receive(received));
    second.sessionKey = received.data;
    QCOMPARE(second.sessionKey.size(), 32);
    QVERIFY(first.sessionKey != second.sessionKey);

    const QByteArray key = proveWithSecond ? second.sessionKey : first.sessionKey;
    const QString text = QStringLiteral("Proof");
    sendCode(*connection, 7, 0, text, qovtest::encryptUnder(key, caseDiffers ? text.toUpper() : text));
    const bool proven = proveWithSecond && !caseDiffers;
    QVERIFY(connection->channelEnded(10000));
    QCOMPARE(connection->channelError() == 0, proven); // 30 from the host, or the connection's end
    // The session exists only after a proof under the second key, and only that key passes the road's proof.
    QVERIFY(!qovtest::openProvenChannel(fPort, ViewerConnection::ChannelCommand, first));
    QCOMPARE(bool(qovtest::openProvenChannel(fPort, ViewerConnection::ChannelCommand, second)), proven);
}

void TestLogon::request777Words()
{
    ViewerConnection connection;
    QVERIFY(connection.open(fPort, ViewerConnection::ChannelAuth, QUuid::createUuid().toString()));
    qovtest::PreambleAnswer answer;
    QVERIFY(qovtest::runPreamble777(connection, answer));
    QCOMPARE(answer.hasSession, 0);
    QCOMPARE(QList<int>(std::begin(answer.words), std::end(answer.words)), QList<int>({ 777, 70250, 7, 0 }));
    QCOMPARE(answer.trailing, 0);
}

void TestLogon::resume_data()
{
    QTest::addColumn<bool>("rightProof");
    QTest::addColumn<int>("request");
    QTest::addColumn<bool>("sessionStays");
    QTest::newRow("right proof, 777") << true << 777 << true;
    QTest::newRow("wrong proof, 777") << false << 777 << false;
    QTest::newRow("wrong proof, request 0") << false << 0 << true;
}

void TestLogon::resume()
{
    QFETCH(bool, rightProof);
    QFETCH(int, request);
    QFETCH(bool, sessionStays);
    const qovtest::ViewerLogon logon = qovtest::logOn(fPort, Password);
    QVERIFY2(logon.ok, qPrintable(logon.failure));

    ViewerConnection connection;
    QVERIFY(connection.open(fPort, ViewerConnection::ChannelAuth, logon.sessionId.toUpper()));
    const QByteArray proof = rightProof ? qovtest::resumeProof(logon.sessionKey)
                                        : qovtest::resumeProof(logon.sessionKey, QStringLiteral("Amber falcon over sea"));
    int resumeOk = -1;
    if (request == 777) {
        qovtest::PreambleAnswer answer;
        QVERIFY(qovtest::runPreamble777(connection, answer, proof));
        QCOMPARE(answer.hasSession, 1);
        QCOMPARE(answer.words[0], 777);
        resumeOk = answer.words[3];
        QCOMPARE(answer.trailing, 0);
    } else {
        int hasSession = -1;
        QVERIFY(connection.readInt(hasSession));
        QCOMPARE(hasSession, 1);
        QVERIFY(connection.writeInt(proof.size()) && connection.write(proof) && connection.writeInt(request));
        QVERIFY(connection.readInt(resumeOk));
    }
    QCOMPARE(resumeOk, rightProof ? 1 : 0);
    if (resumeOk == 1 || request == 0)
        QVERIFY(connection.closedByHost(10000)); // the logon ends with the preamble
    else
        QVERIFY(connection.startTls()); // a fresh logon follows
    QCOMPARE(bool(qovtest::openProvenChannel(fPort, ViewerConnection::ChannelCommand, logon)), sessionStays);
}

void TestLogon::resumeProofLength_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("read");
    QTest::newRow("0") << 0 << false;
    QTest::newRow("1025") << 1025 << false;
    QTest::newRow("1024") << 1024 << true;
}

void TestLogon::resumeProofLength()
{
    QFETCH(int, length);
    QFETCH(bool, read);
    const qovtest::ViewerLogon logon = qovtest::logOn(fPort, Password);
    QVERIFY2(logon.ok, qPrintable(logon.failure));
    ViewerConnection connection;
    QVERIFY(connection.open(fPort, ViewerConnection::ChannelAuth, logon.sessionId));
    int hasSession = -1;
    QVERIFY(connection.readInt(hasSession));
    QCOMPARE(hasSession, 1);
    QVERIFY(connection.writeInt(length) && connection.write(QByteArray(length, 'p'))
            && connection.writeInt(0)); // request 0: only asking about the session
    int resumeOk = -1;
    QCOMPARE(connection.readInt(resumeOk), read);
    if (read)
        QCOMPARE(resumeOk, 0);
    // Asking with request 0 keeps the session whatever the proof was.
    QVERIFY(qovtest::openProvenChannel(fPort, ViewerConnection::ChannelCommand, logon));
}

void TestLogon::handshakeRightBehindLastPlainWord_data()
{
    QTest::addColumn<bool>("namesSession"); // a live session, with a resume proof that does not hold
    QTest::addColumn<int>("request");
    QTest::newRow("no session, request 1") << false << 1;
    QTest::newRow("no session, request -7") << false << -7;
    QTest::newRow("named session, request 1") << true << 1;
    QTest::newRow("no session, request 777") << false << 777;
    QTest::newRow("named session, request 777") << true << 777;
}

void TestLogon::handshakeRightBehindLastPlainWord()
{
    // A viewer may start its handshake without waiting for the host's answer to its last plain word: the host
    // must not take any byte of that handshake as plain data, whichever request led to the TLS phase.
    QFETCH(bool, namesSession);
    QFETCH(int, request);
    QString sessionId = QUuid::createUuid().toString();
    if (namesSession) {
        const qovtest::ViewerLogon logon = qovtest::logOn(fPort, Password);
        QVERIFY2(logon.ok, qPrintable(logon.failure));
        sessionId = logon.sessionId;
    }

    EarlyHandshakeViewer viewer;
    QVERIFY(viewer.bridge.listen(QHostAddress::LocalHost, 0));
    viewer.tls.connectToHost(QHostAddress::LocalHost, viewer.bridge.serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(viewer.bridge.hasPendingConnections(), 5000);
    viewer.inner = viewer.bridge.nextPendingConnection();
    viewer.wire.connectToHost(QHostAddress::LocalHost, fPort);
    QVERIFY(viewer.wire.waitForConnected(5000));
    viewer.wire.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    viewer.wire.write(be32(TVersion::ProtocolVersion) + be32(0) + be32(ViewerConnection::ChannelAuth)
                      + sessionId.toUtf8() + "\r\n");
    QCOMPARE(viewer.readPlain(4), be32(namesSession ? 1 : 0));

    // Everything up to the last plain word; its answer (resumeOk) comes only after the handshake has left.
    QByteArray last = namesSession ? be32(32) + QByteArray(32, 'x') + be32(request) : be32(request);
    int plainAnswer = 4;
    if (request == 777) {
        viewer.wire.write(last);
        QCOMPARE(viewer.readPlain(16), be32(777) + be32(70250) + be32(7) + be32(0));
        viewer.wire.write(be32(0));
        QCOMPARE(viewer.readPlain(4), be32(0));
        last = be32(0);
        plainAnswer = 0;
    }
    viewer.tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    viewer.tls.startClientEncryption();
    QTRY_VERIFY_WITH_TIMEOUT(viewer.inner->bytesAvailable() > 0, 5000);
    viewer.wire.write(last + viewer.inner->readAll());
    viewer.relay(plainAnswer);

    QTRY_VERIFY_WITH_TIMEOUT(viewer.tls.isEncrypted(), 10000);
    QCOMPARE(viewer.plainAnswer, request == 777 ? QByteArray() : be32(0));
    // The channel's hello both ways; then the turns alternate, and one of the host's soon carries the kinds
    // message. The logon queues it on a cycle of its own, so it may miss the host's first turns; a viewer that
    // stopped answering them would wait for it in vain.
    viewer.startChannel();
    QTRY_VERIFY_WITH_TIMEOUT(viewer.fromHost.size() >= 8, 10000);
    QCOMPARE(TWireReader::decode<qint32>(viewer.fromHost.constData(), TByteOrder::LittleEndian),
             TOpenSSLMsgTransportThread::Hello);
    QTRY_VERIFY_WITH_TIMEOUT(viewer.fromHost.contains("<code>2</code>"), 10000);
}

void TestLogon::oversizedEntryEndsChannel()
{
    TMyMessage received;
    auto connection = beginTlsLogon(fPort, received);
    QVERIFY(connection);
    connection->sendRaw(QByteArray(int(TOpenSSLMsgTransportThread::MaxEntryLength) + 1, 'x'));
    QVERIFY(endedWithoutAnswer(*connection));
    // The host goes on serving.
    const qovtest::ViewerLogon logon = qovtest::logOn(fPort, Password);
    QVERIFY2(logon.ok, qPrintable(logon.failure));
}

void TestLogon::bruteForceDelayGrowsPerAddress()
{
    const QString attacker = QStringLiteral("127.0.0.3");
    TMyMessage received;
    auto connection = beginTlsLogon(fPort, received, attacker);
    QVERIFY(connection);
    // Free tries first, then 1 s, 2 s and 4 s before each further password is even looked at.
    const QList<qint64> minimumWaits { 0, 0, 0, 1000, 2000 };
    for (qint64 minimum : minimumWaits) {
        QElapsedTimer timer;
        timer.start();
        sendCode(*connection, 3, 1, QStringLiteral("guess"));
        QVERIFY(connection->receive(received, 15000));
        QCOMPARE(received.int_32_param, 1002);
        QVERIFY2(timer.elapsed() >= minimum, qPrintable(QString::number(timer.elapsed())));
        if (minimum == 0)
            QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    }

    // The next guess waits 4 s; a viewer from another network logs on meanwhile, unhindered.
    QElapsedTimer guessTimer;
    guessTimer.start();
    sendCode(*connection, 3, 1, QStringLiteral("guess"));
    qovtest::ViewerLogon other;
    qint64 otherTook = 0;
    std::thread otherViewer([&] {
        QElapsedTimer timer;
        timer.start();
        other = qovtest::logOn(fPort, Password, QStringLiteral("127.0.1.2"));
        otherTook = timer.elapsed();
    });
    otherViewer.join();
    QVERIFY2(other.ok, qPrintable(other.failure));
    QVERIFY(connection->receive(received, 15000));
    const qint64 guessTook = guessTimer.elapsed();
    QVERIFY2(guessTook >= 4000, qPrintable(QString::number(guessTook)));
    QVERIFY2(otherTook < guessTook, qPrintable(QStringLiteral("%1 vs %2").arg(otherTook).arg(guessTook)));
    // The attacker's channel kept its turns through the waits.
    QVERIFY(!connection->channelEnded(0));
}

QTEST_MAIN(TestLogon)
#include "tst_logon.moc"
