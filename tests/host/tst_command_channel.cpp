// The command channel: requests, answers, refusals and the peer-build rules, against the program and in-process.
#include "command_viewer.h"
#include "test_support.h"
#include "viewer_client.h"
#include "viewer_host.h"

#include "global_host.h"
#include "host_cmd_processor_thread.h"
#include "host_opt.h"
#include "host_session.h"
#include "host_session_manager.h"
#include "my_encryption.h"
#include "my_message.h"
#include "my_zlib_compressor.h"
#include "sockets_peer.h"
#include "tcp_socket.h"
#include "tick_count.h"
#include "version.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QUuid>
#include <QtEndian>
#include <QtTest>

#include <memory>

using namespace qovtest;

namespace {

constexpr int AnswerTimeoutMs = 5000;
// Well below the host's 15000 ms read time-out: a channel that closes within it was not left waiting for bytes.
constexpr int PromptCloseMs = 5000;
constexpr int CurrentBuild = THostCmdProcessorThread::FirstAcknowledgingBuild;
constexpr qint64 OldActivity = 1000;

QByteArray bigEndian32(qint32 aValue)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian<qint32>(aValue, bytes.data());
    return bytes;
}

QByteArray request(quint32 aKeyHandle, const QStringList& aItems, const QByteArray& aData = QByteArray())
{
    return frameCommand(sealCommand(aKeyHandle, commandPlain(commandListText(aItems), aData)));
}

// A live session put straight into this process's registry, last active long ago.
THostSession* addLiveSession(quint32 aKeyHandle, int aPeerBuild)
{
    auto session = std::make_unique<THostSession>();
    session->id = QUuid::createUuid().toString();
    session->keyHandle = aKeyHandle;
    session->peerVersion.version = aPeerBuild;
    session->started_time = TTickCount::msecSinceEpoch();
    session->lastActivity.store(OldActivity);
    if (!TGlobalHost::fSessionManager.addSession(*session))
        return nullptr;
    return session.release();
}

// One command channel served in this process for a new live session: the host end adopts the accepted connection
// and runs the channel on a thread of its own, then closes the connection as the connection road does.
class InProcessChannel
{
public:
    InProcessChannel(quint32 aKeyHandle, int aPeerBuild = CurrentBuild)
        : session(addLiveSession(aKeyHandle, aPeerBuild))
    {
        if (!session || !fServer.listen(QHostAddress::LocalHost, 0))
            return;
        viewer.setHost(QStringLiteral("127.0.0.1"));
        viewer.setPort(fServer.serverPort());
        viewer.start();
        if (!viewer.waitConnected(5000))
            return;
        fHostSide.setDescriptor(fServer.takeDescriptor(5000));
        fHostSide.start();
        if (!fHostSide.waitConnected(5000))
            return;
        fThread.reset(QThread::create([this] {
            THostCmdProcessorThread::doTransportCmd(fHostSide, session);
            fHostSide.myTerminate();
        }));
        fThread->start();
    }
    ~InProcessChannel()
    {
        // The host end does not notice the viewer's close by itself; ending its socket ends any wait for bytes.
        viewer.myTerminate();
        fHostSide.myTerminate();
        if (fThread)
            fThread->wait();
    }
    bool isUp() const { return fThread != nullptr; }
    bool hostFinished(int aTimeoutMs) { return fThread && fThread->wait(aTimeoutMs); }

    THostSession* const session;
    TTCPSocket viewer;

private:
    DescriptorServer fServer;
    TTCPSocket fHostSide;
    std::unique_ptr<QThread> fThread;
};

const QString Password = QStringLiteral("5917");

} // namespace

class TestCommandChannel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void answers_data();
    void answers();
    void refused_data();
    void refused();
    void keepAliveRefreshesActivity();
    void sessionEndedBeforeCommand();
    void peerBuildRules_data();
    void peerBuildRules();

private:
    // Sends aRequest on the channel and checks the answer against the expected kind and result list.
    void checkExchange(TMySocketBase& aViewer, const QByteArray& aRequest, int aKind, const QStringList& aItems);
    // Sends aRequest on the channel and checks that the host closes it without a byte.
    void checkRefusal(TMySocketBase& aViewer, const QByteArray& aRequest);
    // A new command channel of the program's session, proven.
    std::unique_ptr<ViewerConnection> openProgramChannel(const ViewerLogon& aLogon);

    ViewerTestHost fHost;
    ViewerLogon fLogon;
    // The program's session key, also used for the sessions made in this process, so one request serves both.
    quint32 fKey = 0;
};

void TestCommandChannel::initTestCase()
{
    QVERIFY(fHost.start(Password));
    fLogon = logOn(fHost.port(), Password, QStringLiteral("127.0.0.1"), QString(), CurrentBuild);
    QVERIFY2(fLogon.ok, qPrintable(fLogon.failure));
    fKey = TMyEncryption::addOpenSSLKey(fLogon.sessionKey);
    QVERIFY(fKey != 0);
}

std::unique_ptr<ViewerConnection> TestCommandChannel::openProgramChannel(const ViewerLogon& aLogon)
{
    return openProvenChannel(fHost.port(), ViewerConnection::ChannelCommand, aLogon);
}

void TestCommandChannel::checkExchange(TMySocketBase& aViewer, const QByteArray& aRequest, int aKind,
                                       const QStringList& aItems)
{
    aViewer.writeData(aRequest);
    const CommandAnswer answer = readCommandAnswer(aViewer, fKey, AnswerTimeoutMs);
    QCOMPARE(int(answer.kind), aKind);
    // Both commands finish at once: no progress word comes before the end mark.
    QCOMPARE(answer.progressWords, 0);
    if (aKind == CommandAnswer::Result) {
        QCOMPARE(answer.items, aItems);
        QCOMPARE(answer.listText, commandListText(aItems));
        QVERIFY(answer.data.isEmpty());
    }
    // A current viewer's acknowledgement lets the host close at once.
    aViewer.writeData(bigEndian32(1));
    QVERIFY(waitClosed(aViewer, PromptCloseMs));
}

void TestCommandChannel::checkRefusal(TMySocketBase& aViewer, const QByteArray& aRequest)
{
    aViewer.writeData(aRequest);
    QByteArray got;
    QVERIFY(waitClosed(aViewer, PromptCloseMs, &got));
    QCOMPARE(got.toHex(), QByteArray());
}

void TestCommandChannel::answers_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("debugLine");

    const int result = CommandAnswer::Result;
    const int none = CommandAnswer::NoResult;
    const QString otherScripts = QString::fromUtf8("\xd0\x96\xe2\x82\xac\xf0\x9f\x98\x80");

    QTest::newRow("keep-alive") << request(fKey, { "5" }) << result << QStringList { "5" } << QString();
    QTest::newRow("test echoes its first argument")
        << request(fKey, { "abc", "1" }) << result << QStringList { "abc", "1" } << "R_TEST: abc";
    QTest::newRow("test echoes only the first argument")
        << request(fKey, { "first", "second", "1" }, "trailing bytes") << result << QStringList { "first", "1" }
        << "R_TEST: first";
    QTest::newRow("test without argument echoes an empty text")
        << request(fKey, { "1" }) << result << QStringList { "", "1" } << "R_TEST: ";
    QTest::newRow("test echoes text beyond Latin-1")
        << request(fKey, { otherScripts, "1" }) << result << QStringList { otherScripts, "1" }
        << "R_TEST: " + otherScripts;
    QTest::newRow("unknown command") << request(fKey, { "7" }) << none << QStringList() << QString();
    QTest::newRow("negative command") << request(fKey, { "x", "-3" }) << none << QStringList() << QString();

    // Requests near the bounds are still served.
    QByteArray noise(THostCmdProcessorThread::MaxRequestLength - 64 * 1024, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    QTest::newRow("request near the length bound")
        << request(fKey, { "5" }, noise) << result << QStringList { "5" } << QString();
    QTest::newRow("request inflating near the size bound")
        << request(fKey, { "5" }, QByteArray(THostCmdProcessorThread::MaxInflatedLength - 4096, '\0')) << result
        << QStringList { "5" } << QString();
}

void TestCommandChannel::answers()
{
    QFETCH(QByteArray, request);
    QFETCH(int, kind);
    QFETCH(QStringList, items);
    QFETCH(QString, debugLine);
    QVERIFY(request.size() > 4);

    {
        InProcessChannel channel(fKey);
        QVERIFY(channel.isUp());
        if (!debugLine.isEmpty())
            QTest::ignoreMessage(QtDebugMsg, debugLine.toUtf8().constData());
        checkExchange(channel.viewer, request, kind, items);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(channel.hostFinished(PromptCloseMs));
    }

    const auto channel = openProgramChannel(fLogon);
    QVERIFY(channel);
    checkExchange(channel->socket(), request, kind, items);
    if (QTest::currentTestFailed())
        return;
    // The program writes its debug lines in the locale's encoding, which this process shares.
    const QString expectedLine = QString::fromLocal8Bit(debugLine.toLocal8Bit() + '\n');
    if (!debugLine.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(fHost.output().contains(expectedLine), AnswerTimeoutMs);
}

void TestCommandChannel::refused_data()
{
    QTest::addColumn<QByteArray>("request");

    auto sealed = [this](const QByteArray& aPlain) { return frameCommand(sealCommand(fKey, aPlain)); };
    const QByteArray fiveText = commandListText({ "5" });

    QTest::newRow("empty list") << sealed(commandPlain(QByteArray("\xff\xfe", 2)));
    QTest::newRow("no list text") << sealed(commandPlain(QByteArray(), "data"));
    QTest::newRow("command 0") << request(fKey, { "0" });
    QTest::newRow("command not a number") << request(fKey, { "abc", "x" });
    QTest::newRow("command past the integer range") << request(fKey, { "99999999999" });
    {
        QByteArray plain = commandPlain(fiveText);
        qToLittleEndian<qint32>(fiveText.size() + 1, plain.data());
        QTest::newRow("inner count past the bytes present") << sealed(plain);
        qToLittleEndian<qint32>(-1, plain.data());
        QTest::newRow("negative inner count") << sealed(plain);
    }
    QTest::newRow("plain content shorter than its count") << sealed(QByteArray("\x01\x00", 2));

    QByteArray garbage(64, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(garbage.data()), garbage.size() / 4);
    QTest::newRow("undecryptable body") << frameCommand(garbage);
    {
        const quint32 otherKey = TMyEncryption::generateOpenSSLKey();
        QByteArray body;
        QVERIFY(TMyZLibCompressor::gzipCompress(commandPlain(fiveText), body, -1));
        // A wrong key yields valid padding about once in 256 tries, and then the inflation fails.
        QVERIFY(TMyEncryption::encryptData(otherKey, body));
        QTest::newRow("body under another key") << frameCommand(body);
    }
    {
        QByteArray body = commandPlain(fiveText);
        QVERIFY(TMyEncryption::encryptData(fKey, body));
        QTest::newRow("body not compressed") << frameCommand(body);
    }
    {
        // Inflates past the bound from a few kilobytes.
        const QByteArray bomb = request(fKey, { "5" }, QByteArray(THostCmdProcessorThread::MaxInflatedLength + 1, '\0'));
        QVERIFY(bomb.size() < 64 * 1024);
        QTest::newRow("compression bomb") << bomb;
    }
    // Only the length is sent: the host must not wait for a body it will not take.
    QTest::newRow("oversized length") << bigEndian32(THostCmdProcessorThread::MaxRequestLength + 1);
    QTest::newRow("length of 2 GiB") << bigEndian32(0x7fffffff);
    QTest::newRow("length 0") << bigEndian32(0);
    QTest::newRow("negative length") << bigEndian32(-5);
}

void TestCommandChannel::refused()
{
    QFETCH(QByteArray, request);

    {
        InProcessChannel channel(fKey);
        QVERIFY(channel.isUp());
        checkRefusal(channel.viewer, request);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(channel.hostFinished(PromptCloseMs));
        QCOMPARE(channel.session->lastActivity.load(), OldActivity);
    }

    {
        const auto channel = openProgramChannel(fLogon);
        QVERIFY(channel);
        checkRefusal(channel->socket(), request);
        if (QTest::currentTestFailed())
            return;
    }
    // The program goes on serving the same session.
    const auto next = openProgramChannel(fLogon);
    QVERIFY(next);
    checkExchange(next->socket(), ::request(fKey, { "5" }), CommandAnswer::Result, { "5" });
}

void TestCommandChannel::keepAliveRefreshesActivity()
{
    InProcessChannel channel(fKey);
    QVERIFY(channel.isUp());

    const qint64 before = TTickCount::msecSinceEpoch();
    checkExchange(channel.viewer, request(fKey, { "5" }), CommandAnswer::Result, { "5" });
    const qint64 after = TTickCount::msecSinceEpoch();
    QVERIFY(channel.session->lastActivity.load() >= before);
    QVERIFY(channel.session->lastActivity.load() <= after);

    // The test command leaves the activity alone.
    InProcessChannel test(fKey);
    QVERIFY(test.isUp());
    QTest::ignoreMessage(QtDebugMsg, "R_TEST: x");
    checkExchange(test.viewer, request(fKey, { "x", "1" }), CommandAnswer::Result, { "x", "1" });
    QCOMPARE(test.session->lastActivity.load(), OldActivity);
}

void TestCommandChannel::sessionEndedBeforeCommand()
{
    {
        InProcessChannel channel(fKey);
        QVERIFY(channel.isUp());
        TGlobalHost::fSessionManager.deleteSession(channel.session->id, false);
        checkRefusal(channel.viewer, request(fKey, { "5" }));
        QCOMPARE(channel.session->lastActivity.load(), OldActivity);
    }

    // In the program: the viewer logs off on another channel after the command channel's proof.
    const ViewerLogon logon = logOn(fHost.port(), Password, QStringLiteral("127.0.0.1"), QString(), CurrentBuild);
    QVERIFY2(logon.ok, qPrintable(logon.failure));
    const quint32 key = TMyEncryption::addOpenSSLKey(logon.sessionKey);
    const auto command = openProgramChannel(logon);
    QVERIFY(command);
    {
        const auto logOff = openProvenChannel(fHost.port(), ViewerConnection::ChannelLogOff, logon);
        QVERIFY(logOff);
        int ended = 0;
        QVERIFY(logOff->writeInt(0) && logOff->readInt(ended));
        QCOMPARE(ended, 1);
    }
    checkRefusal(command->socket(), request(key, { "5" }));
}

void TestCommandChannel::peerBuildRules_data()
{
    QTest::addColumn<int>("build");
    QTest::addColumn<bool>("readsAcknowledgement");
    QTest::newRow("70179 gets a grace period") << 70179 << false;
    QTest::newRow("70180 acknowledges") << 70180 << true;
}

void TestCommandChannel::peerBuildRules()
{
    QFETCH(int, build);
    QFETCH(bool, readsAcknowledgement);

    const ViewerLogon logon = logOn(fHost.port(), Password, QStringLiteral("127.0.0.1"), QString(), build);
    QVERIFY2(logon.ok, qPrintable(logon.failure));
    const quint32 key = TMyEncryption::addOpenSSLKey(logon.sessionKey);
    const auto channel = openProgramChannel(logon);
    QVERIFY(channel);

    channel->socket().writeData(request(key, { "5" }));
    const CommandAnswer answer = readCommandAnswer(channel->socket(), key, AnswerTimeoutMs);
    QCOMPARE(int(answer.kind), int(CommandAnswer::Result));

    // The acknowledgement goes out at once either way; only a host that reads it closes before the grace ends.
    QElapsedTimer sinceAnswer;
    sinceAnswer.start();
    channel->socket().writeData(bigEndian32(1));
    QVERIFY(waitClosed(channel->socket(), THostCmdProcessorThread::OldPeerGraceMs + PromptCloseMs));
    const qint64 elapsed = sinceAnswer.elapsed();
    if (readsAcknowledgement)
        QVERIFY2(elapsed < THostCmdProcessorThread::OldPeerGraceMs - 1000, qPrintable(QString::number(elapsed)));
    else
        QVERIFY2(elapsed >= THostCmdProcessorThread::OldPeerGraceMs - 100, qPrintable(QString::number(elapsed)));
}

QTEST_GUILESS_MAIN(TestCommandChannel)
#include "tst_command_channel.moc"
