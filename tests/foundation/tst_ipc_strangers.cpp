// Local links and another user of the machine: a stranger that took an endpoint's name first is never linked
// with, and a stranger that reaches a listener is turned away, both before any byte crosses.
#include <QtTest>

#include <sys/stat.h>

#include <atomic>
#include <memory>

#include "capture_support.h"
#include "ipc_channel.h"
#include "ipc_manager.h"
#include "ipc_server.h"
#include "ipc_socket.h"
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

bool logged(const qovtest::DebugTextCollector& aLog, const QRegularExpression& aLine)
{
    const QStringList texts = aLog.texts();
    for (const QString& text : texts) {
        if (aLine.match(text).hasMatch())
            return true;
    }
    return false;
}

QString servedByStranger(const QString& aPath, const Stranger& aStranger)
{
    return QStringLiteral("^Warning! Local endpoint %1 is served by another user \\(uid %2, pid \\d+\\); "
                          "the link is refused\\.$")
        .arg(QRegularExpression::escape(aPath))
        .arg(aStranger.uid());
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
    // The tray and settings links: a channel that runs the message pump, with a message queued before it starts.
    QTest::newRow("message link") << true;
    // The host's screen threads: a bare local socket that connects, then writes its command word.
    QTest::newRow("work-process stream") << false;
}

// Someone else bound the endpoint's name first, as anyone can in the shared temporary folder: our side connects
// to it, sees who listens, and sends nothing.
void TestIpcStrangers::clientNeverLinksWithStranger()
{
    QFETCH(bool, pump);
    const QString name = qovtest::uniqueEndpoint(QStringLiteral("qov_ipc_"));
    const QString path = Stranger::endpointPath(name);
    Stranger stranger;
    QVERIFY2(stranger.listen(path), qPrintable(stranger.report()));
    qovtest::DebugTextCollector log;

    if (pump) {
        TIpcManager manager;
        QObject::connect(&manager, &TIpcManager::process, &manager, &TIpcManager::defProcessXmlMsgClient,
                         Qt::DirectConnection);
        std::atomic<int> processed {0};
        std::atomic<int> ended {0};
        TIpcChannel channel(-1, name);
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
        socket.setHost(name);
        socket.start();
        QVERIFY(!socket.waitConnected(5000));
        QVERIFY(!socket.writeInt32(3, TByteOrder::BigEndian));
    }

    // The stranger saw our connection come and go, and not one byte over it.
    QTRY_COMPARE_WITH_TIMEOUT(stranger.linksEnded(), 1, LinkEndMs);
    QVERIFY2(stranger.received().isEmpty(), qPrintable(stranger.report()));
    QVERIFY2(logged(log, QRegularExpression(servedByStranger(path, stranger))), qPrintable(log.texts().join('\n')));
}

void TestIpcStrangers::listenerTurnsStrangerAway_data()
{
    QTest::addColumn<Serving>("serving");
    QTest::addColumn<bool>("fileOpened");
    QTest::addColumn<QByteArray>("opening");
    // The endpoint file is this user's only: another user cannot even connect.
    QTest::newRow("endpoint as made") << Serving::Pump << false << word(1);
    // A file whose mode no longer keeps others out (changed, or reached some other way): the accepted
    // connection itself is checked.
    QTest::newRow("message link, file opened") << Serving::Pump << true << word(1);
    QTest::newRow("work-process handler, file opened") << Serving::OwnHandler << true << word(5);
}

void TestIpcStrangers::listenerTurnsStrangerAway()
{
    QFETCH(Serving, serving);
    QFETCH(bool, fileOpened);
    QFETCH(QByteArray, opening);
    Listener listener(serving);
    QVERIFY(listener.fServer.listen(qovtest::uniqueEndpoint(QStringLiteral("qov_ipc_"))));
    const QString path = listener.fServer.fullServerName();
    struct stat entry;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &entry), 0);
    QCOMPARE(entry.st_mode & 0777, mode_t(0700));
    if (fileOpened)
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0777), 0);
    qovtest::DebugTextCollector log;

    Stranger stranger;
    stranger.connectTo(path, opening);
    if (!fileOpened) {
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
    const QRegularExpression line(QStringLiteral("^Warning! Local endpoint %1: a connection from another user "
                                                 "\\(uid %2, pid \\d+\\) is refused\\.$")
                                      .arg(QRegularExpression::escape(path))
                                      .arg(stranger.uid()));
    QVERIFY2(logged(log, line), qPrintable(log.texts().join('\n')));
}

// A name another user holds stays theirs: no listening there and no connection to it, with a line that says why.
void TestIpcStrangers::strangersNameIsLeftAlone()
{
    const QString name = qovtest::uniqueEndpoint(QStringLiteral("qov_ipc_"));
    const QString path = Stranger::endpointPath(name);
    Stranger stranger;
    QVERIFY2(stranger.listen(path), qPrintable(stranger.report()));
    qovtest::DebugTextCollector log;
    TIpcServer server;
    QVERIFY(!server.listen(name));
    QVERIFY(!server.isListening());
    const QRegularExpression line(
        QStringLiteral("^Warning! Local endpoint %1 is held by another user \\(uid %2\\); not listening there\\.$")
            .arg(QRegularExpression::escape(path))
            .arg(stranger.uid()));
    QVERIFY2(logged(log, line), qPrintable(log.texts().join('\n')));
    // Our own link, refused as above, marks the stranger's report: a connection that the listen made to look at
    // the name would show before it.
    TIpcSocket own;
    own.setHost(name);
    own.start();
    QVERIFY(!own.waitConnected(5000));
    QTRY_COMPARE_WITH_TIMEOUT(stranger.linksEnded(), 1, LinkEndMs);
    QCOMPARE(stranger.linksAccepted(), 1);
    QVERIFY(stranger.received().isEmpty());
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
