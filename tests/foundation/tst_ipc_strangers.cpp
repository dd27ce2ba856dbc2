// Local links and another user of the machine: a name is served and looked for in this user's private folder, where
// a stranger can bind nothing; a stranger at an endpoint given as a path elsewhere is never linked with, and a
// stranger that reaches a listener is turned away, both before any byte crosses; each of these is logged once.
#include <QtTest>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "capture_support.h"
#include "ipc_channel.h"
#include "ipc_manager.h"
#include "ipc_server.h"
#include "ipc_socket.h"
#include "local_endpoint.h"
#include "my_message.h"
#include "sockets_peer.h"
#include "stranger_peer.h"

using qovtest::Stranger;

namespace {

constexpr int LinkEndMs = 10000;

QByteArray word(quint32 aValue)
{
    return TWireWriter(TByteOrder::BigEndian).uint32(aValue).take();
}

int loggedCount(const qovtest::DebugTextCollector& aLog, const QRegularExpression& aLine)
{
    const QStringList texts = aLog.texts();
    return int(std::count_if(texts.begin(), texts.end(),
                             [&aLine](const QString& aText) { return aLine.match(aText).hasMatch(); }));
}

bool logged(const qovtest::DebugTextCollector& aLog, const QRegularExpression& aLine)
{
    return loggedCount(aLog, aLine) > 0;
}

QString servedByStrangerLine(const QString& aPath, uint aUid)
{
    return QStringLiteral("^Warning! Local endpoint %1 is served by another user \\(uid %2, pid \\d+\\); "
                          "the link is refused\\.$")
        .arg(QRegularExpression::escape(aPath))
        .arg(aUid);
}

QString heldByStrangerLine(const QString& aPath, uint aUid)
{
    return QStringLiteral("^Warning! Local endpoint %1 is held by another user \\(uid %2\\); not listening there\\.$")
        .arg(QRegularExpression::escape(aPath))
        .arg(aUid);
}

QString refusedStrangerLine(const QString& aPath, uint aUid)
{
    return QStringLiteral("^Warning! Local endpoint %1: a connection from another user \\(uid %2, pid \\d+\\) is "
                          "refused\\.$")
        .arg(QRegularExpression::escape(aPath))
        .arg(aUid);
}

// How a listening process serves what it accepts: the message pump (tray and settings links), or a handler of
// its own that reads a command word and answers it (the work process).
enum class Serving { Pump, OwnHandler };

// A listening owner wired as the tray, the settings server and the work process wire theirs.
class Listener
{
public:
    explicit Listener(Serving aServing)
        : fLinks(fManager)
    {
        if (aServing == Serving::Pump) {
            QObject::connect(&fManager, &TIpcManager::process, &fManager, &TIpcManager::defProcessXmlMsgServer,
                             Qt::DirectConnection);
        } else {
            QObject::connect(
                &fManager, &TIpcManager::process, &fManager,
                [](TIpcChannel& aChannel) {
                    TIpcSocket* socket = aChannel.currentSocket();
                    quint32 command = 0;
                    if (socket && socket->readInt32(command, TByteOrder::BigEndian))
                        socket->writeInt32(command + 1, TByteOrder::BigEndian);
                },
                Qt::DirectConnection);
        }
        QObject::connect(
            &fManager, &TIpcManager::process, &fManager, [this](TIpcChannel&) { ++fServed; }, Qt::DirectConnection);
        QObject::connect(&fServer, &TIpcServer::processNewConnection, &fManager, [this](quintptr aDescriptor) {
            ++fAccepted;
            fLinks.adopt(qintptr(aDescriptor), [this](TIpcChannel& aChannel) { fManager.removeChannel(&aChannel); });
        });
    }

    ~Listener()
    {
        fServer.close();
        fManager.closeAllChannelsAndWait();
        fLinks.freeAll();
    }

    TIpcServer fServer;
    TIpcManager fManager;
    TIpcAcceptedLinks fLinks;
    std::atomic<int> fAccepted {0};
    std::atomic<int> fServed {0};
};

} // namespace

Q_DECLARE_METATYPE(Serving)

class TestIpcStrangers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void clientNeverLinksWithStranger_data();
    void clientNeverLinksWithStranger();
    void listenerTurnsStrangerAway_data();
    void listenerTurnsStrangerAway();
    void strangersNameIsLeftAlone();
    void warningsOncePerCause_data();
    void warningsOncePerCause();
};

void TestIpcStrangers::initTestCase()
{
    const QString reason = Stranger::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
}

void TestIpcStrangers::clientNeverLinksWithStranger_data()
{
    QTest::addColumn<bool>("pump");
    QTest::addColumn<bool>("byName");
    // The tray and settings links: a channel that runs the message pump, with a message queued before it starts.
    // The host's screen threads: a bare local socket that connects, then writes its command word.
    // By name, as every role links: the stranger's name in the shared folder is not where ours is looked for.
    QTest::newRow("message link, by name") << true << true;
    QTest::newRow("work-process stream, by name") << false << true;
    // At the stranger's own path: our side connects, sees who listens and sends nothing.
    QTest::newRow("message link, at the stranger's path") << true << false;
    QTest::newRow("work-process stream, at the stranger's path") << false << false;
}

// Someone else bound the endpoint's name first, in the shared temporary folder where anyone can, and tried the
// private folder as well. Our side never sends it a byte.
void TestIpcStrangers::clientNeverLinksWithStranger()
{
    QFETCH(bool, pump);
    QFETCH(bool, byName);
    const QString name = qovtest::uniqueEndpoint(QStringLiteral("qov_ipc_"));
    const QString path = Stranger::sharedPath(name);
    Stranger stranger;
    QVERIFY2(stranger.listen(path), qPrintable(stranger.report()));
    {
        Stranger intruder;
        QVERIFY(!intruder.listen(TLocalEndpoint::path(name)));
        QVERIFY2(intruder.report().contains(QStringLiteral("error EACCES")), qPrintable(intruder.report()));
    }
    const QString target = byName ? name : path;
    qovtest::DebugTextCollector log;

    if (pump) {
        TIpcManager manager;
        QObject::connect(&manager, &TIpcManager::process, &manager, &TIpcManager::defProcessXmlMsgClient,
                         Qt::DirectConnection);
        std::atomic<int> processed {0};
        std::atomic<int> ended {0};
        TIpcChannel channel(-1, target);
        QObject::connect(&channel, &TIpcChannel::process, &manager, &TIpcManager::process, Qt::DirectConnection);
        QObject::connect(
            &channel, &TIpcChannel::process, &manager, [&](TIpcChannel&) { ++processed; }, Qt::DirectConnection);
        QObject::connect(
            &channel, &TIpcChannel::disconnectEvent, &manager,
            [&](TIpcChannel& aChannel) {
                manager.removeChannel(&aChannel);
                ++ended;
            },
            Qt::DirectConnection);
        TMyMessage secret;
        secret.code = 2;
        secret.string_param = QStringLiteral("s3cret");
        channel.sendMsg(&secret);
        QVERIFY(manager.addChannel(&channel));
        channel.start();
        QTRY_COMPARE_WITH_TIMEOUT(ended.load(), 1, LinkEndMs);
        QVERIFY(channel.wait(LinkEndMs));
        QCOMPARE(processed.load(), 0);
    } else {
        TIpcSocket socket;
        socket.setHost(target);
        socket.start();
        QVERIFY(!socket.waitConnected(5000));
        QVERIFY(!socket.writeInt32(3, TByteOrder::BigEndian));
    }

    const QRegularExpression servedBy(servedByStrangerLine(path, stranger.uid()));
    if (byName) {
        // Nobody serves the name where ours live, so the link never came up and never reached the stranger: a
        // link of ours at its path afterwards is the first it sees.
        QVERIFY(!qovtest::ipcLinkUp(path));
        QTRY_COMPARE_WITH_TIMEOUT(stranger.linksEnded(), 1, LinkEndMs);
        QCOMPARE(stranger.linksAccepted(), 1);
    } else {
        // The stranger saw our connection come and go, and not one byte over it.
        QTRY_COMPARE_WITH_TIMEOUT(stranger.linksEnded(), 1, LinkEndMs);
        QVERIFY2(logged(log, servedBy), qPrintable(log.texts().join('\n')));
    }
    QVERIFY2(stranger.received().isEmpty(), qPrintable(stranger.report()));
}

void TestIpcStrangers::listenerTurnsStrangerAway_data()
{
    QTest::addColumn<Serving>("serving");
    QTest::addColumn<bool>("byName");
    QTest::addColumn<bool>("fileOpened");
    QTest::addColumn<QByteArray>("opening");
    // Served by name: the private folder keeps another user out, even when the endpoint file's mode would not.
    QTest::newRow("by name") << Serving::Pump << true << false << word(1);
    QTest::newRow("by name, file opened") << Serving::Pump << true << true << word(1);
    // Served at a path in the shared folder: the endpoint file is this user's only, so another user cannot
    // even connect.
    QTest::newRow("shared folder, endpoint as made") << Serving::Pump << false << false << word(1);
    // A file whose mode no longer keeps others out (changed, or reached some other way): the accepted
    // connection itself is checked.
    QTest::newRow("shared folder, message link, file opened") << Serving::Pump << false << true << word(1);
    QTest::newRow("shared folder, work-process handler, file opened")
        << Serving::OwnHandler << false << true << word(5);
}

void TestIpcStrangers::listenerTurnsStrangerAway()
{
    QFETCH(Serving, serving);
    QFETCH(bool, byName);
    QFETCH(bool, fileOpened);
    QFETCH(QByteArray, opening);
    Listener listener(serving);
    const QString name = qovtest::uniqueEndpoint(QStringLiteral("qov_ipc_"));
    QVERIFY(listener.fServer.listen(byName ? name : Stranger::sharedPath(name)));
    const QString path = listener.fServer.fullServerName();
    QCOMPARE(path, byName ? TLocalEndpoint::path(name) : Stranger::sharedPath(name));
    struct stat entry;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &entry), 0);
    QCOMPARE(entry.st_mode & 0777, mode_t(0700));
    if (fileOpened)
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0777), 0);
    qovtest::DebugTextCollector log;

    Stranger stranger;
    stranger.connectTo(path, opening);
    if (byName || !fileOpened) {
        QTRY_VERIFY_WITH_TIMEOUT(!stranger.refused().isEmpty(), LinkEndMs);
        QCOMPARE(stranger.refused(), QStringLiteral("EACCES"));
        QCOMPARE(listener.fAccepted.load(), 0);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(stranger.connected(), LinkEndMs);
    // Turned away at once, without a word: not even the hello's answer.
    QTRY_COMPARE_WITH_TIMEOUT(stranger.linksEnded(), 1, LinkEndMs);
    QVERIFY2(stranger.received().isEmpty(), qPrintable(stranger.report()));
    // It never became a link of the owner's.
    QCOMPARE(listener.fAccepted.load(), 0);
    QCOMPARE(listener.fServed.load(), 0);
    QVERIFY2(logged(log, QRegularExpression(refusedStrangerLine(path, stranger.uid()))),
             qPrintable(log.texts().join('\n')));
}

// A name another user holds in the shared folder stays theirs: no listening at that path and no connection to it,
// with a line that says why. The same name served by name lives in the private folder, and our links find it there.
void TestIpcStrangers::strangersNameIsLeftAlone()
{
    const QString name = qovtest::uniqueEndpoint(QStringLiteral("qov_ipc_"));
    const QString path = Stranger::sharedPath(name);
    Stranger stranger;
    QVERIFY2(stranger.listen(path), qPrintable(stranger.report()));
    qovtest::DebugTextCollector log;
    {
        TIpcServer server;
        QVERIFY(!server.listen(path));
        QVERIFY(!server.isListening());
        QVERIFY2(logged(log, QRegularExpression(heldByStrangerLine(path, stranger.uid()))),
                 qPrintable(log.texts().join('\n')));
    }

    Listener listener(Serving::Pump);
    QVERIFY(listener.fServer.listen(name));
    QCOMPARE(listener.fServer.fullServerName(), TLocalEndpoint::path(name));
    QVERIFY(qovtest::ipcLinkUp(name));
    QTRY_COMPARE_WITH_TIMEOUT(listener.fAccepted.load(), 1, LinkEndMs);
    // Our own link at the stranger's path, refused as above, marks the stranger's report: a connection that either
    // listen or the link by name made there would show before it.
    QVERIFY(!qovtest::ipcLinkUp(path));
    QTRY_COMPARE_WITH_TIMEOUT(stranger.linksEnded(), 1, LinkEndMs);
    QCOMPARE(stranger.linksAccepted(), 1);
    QVERIFY(stranger.received().isEmpty());
}

void TestIpcStrangers::warningsOncePerCause_data()
{
    QTest::addColumn<QString>("cause");
    QTest::newRow("endpoint served by another user") << QStringLiteral("served");
    QTest::newRow("name held by another user") << QStringLiteral("held");
    QTest::newRow("connection from another user") << QStringLiteral("refused");
}

// Tries that meet the same stranger at the same endpoint again and again write their line once; another stranger
// there is another cause and gets a line of its own.
void TestIpcStrangers::warningsOncePerCause()
{
    QFETCH(QString, cause);
    constexpr int Tries = 3;
    const QString path = Stranger::sharedPath(qovtest::uniqueEndpoint(QStringLiteral("qov_ipc_")));
    qovtest::DebugTextCollector log;
    if (cause == QStringLiteral("refused")) {
        Listener listener(Serving::Pump);
        QVERIFY(listener.fServer.listen(path));
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0777), 0);
        const uint uid = Stranger().uid();
        const uint otherUid = uid + 1;
        for (int i = 0; i <= Tries; ++i) {
            Stranger knocking(i < Tries ? uid : otherUid);
            knocking.connectTo(path, word(1));
            QTRY_VERIFY2_WITH_TIMEOUT(knocking.linksEnded() == 1, qPrintable(knocking.report()), LinkEndMs);
        }
        QCOMPARE(listener.fAccepted.load(), 0);
        QCOMPARE(loggedCount(log, QRegularExpression(refusedStrangerLine(path, uid))), 1);
        QCOMPARE(loggedCount(log, QRegularExpression(refusedStrangerLine(path, otherUid))), 1);
        return;
    }
    Stranger stranger;
    QVERIFY2(stranger.listen(path), qPrintable(stranger.report()));
    for (int i = 0; i < Tries; ++i) {
        if (cause == QStringLiteral("served")) {
            QVERIFY(!qovtest::ipcLinkUp(path));
            QTRY_COMPARE_WITH_TIMEOUT(stranger.linksEnded(), i + 1, LinkEndMs);
        } else {
            TIpcServer server;
            QVERIFY(!server.listen(path));
        }
    }
    const QString line = cause == QStringLiteral("served") ? servedByStrangerLine(path, stranger.uid())
                                                           : heldByStrangerLine(path, stranger.uid());
    QCOMPARE(loggedCount(log, QRegularExpression(line)), 1);
}

int main(int argc, char** argv)
{
    if (qovtest::isStrangerCall(argc, argv))
        return qovtest::runStranger(argc, argv);
    QCoreApplication app(argc, argv);
    TestIpcStrangers test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ipc_strangers.moc"
