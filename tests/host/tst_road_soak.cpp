// Soak: hundreds of bad viewer connections leave the host serving good ones, with no thread or memory growth, both
// with the road's caps as shipped (the flood is held to its network's share) and with them lifted (all are held).
#include "road_host.h"
#include "road_process.h"
#include "road_viewer.h"

#include <QRandomGenerator>
#include <QtTest>

#include <unistd.h>

using qovtest::RoadHost;
using qovtest::RoadViewer;

namespace {

constexpr int BadConnections = 200;
// Silent and half-way peers are let go by the socket's 15000 ms read time-out.
constexpr int DrainTimeout = 40000;
constexpr qint64 AllowedGrowthKiB = 12 * 1024;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool MemoryIsMeasurable = false;
#else
constexpr bool MemoryIsMeasurable = true;
#endif

QByteArray bigEndian(qint32 aValue)
{
    QByteArray bytes(4, '\0');
    qToBigEndian<qint32>(aValue, bytes.data());
    return bytes;
}

// What the i-th bad peer sends before it stops: garbage, a road cut off at every stage, or nothing.
QByteArray badOpening(int aIndex, const THostSession& aSession)
{
    const QByteArray preamble = bigEndian(6) + bigEndian(0);
    const QByteArray idLine = aSession.id.toUtf8() + "\r\n";
    switch (aIndex % 8) {
    case 0: {
        QByteArray garbage(64 + aIndex, '\0');
        for (char& byte : garbage)
            byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
        return garbage;
    }
    case 1:
        return bigEndian(6).left(2);
    case 2:
        return preamble + bigEndian(1) + idLine.left(10);
    case 3:
        return preamble + bigEndian(1) + QByteArray(900, 'x');
    case 4:
        return preamble + bigEndian(2) + idLine + bigEndian(200) + QByteArray(50, 'p');
    case 5:
        return preamble + bigEndian(22) + bigEndian(50 * 1024 * 1024) + QByteArray(4096, '<');
    case 6:
        return preamble + bigEndian(21) + idLine + bigEndian(48) + QByteArray(48, 'q');
    default:
        return {};
    }
}

} // namespace

class RoadSoakTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data();
    void badConnectionsLeaveHostServing();

private:
    void soakRound(RoadHost& aHost, THostSession& aSession);
};

void RoadSoakTest::initTestCase_data()
{
    QTest::addColumn<bool>("capped");
    QTest::newRow("road caps as shipped") << true;
    QTest::newRow("road caps lifted") << false;
}

void RoadSoakTest::soakRound(RoadHost& aHost, THostSession& aSession)
{
    std::vector<std::unique_ptr<QTcpSocket>> bad;
    for (int i = 0; i < BadConnections; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        // The listener accepts on this thread, so the loop keeps turning while the peers connect; a peer past
        // the road's caps may be closed as soon as it is accepted.
        QVERIFY(qovtest::connectWhileServing(*socket, aHost.port()));
        socket->write(badOpening(i, aSession));
        socket->flush();
        bad.push_back(std::move(socket));
    }
    QFETCH_GLOBAL(bool, capped);
    if (capped) {
        // Past the network's share of the road the flood is let go at once.
        QTRY_VERIFY_WITH_TIMEOUT(aHost.server().connectionCount() <= aHost.admission().limits().perSource, 10000);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(aHost.server().connectionCount() >= BadConnections / 2, 10000);
    }

    // A good viewer is served while the bad ones still hold their connections.
    RoadViewer good;
    QVERIFY(good.connectTo(aHost.port()));
    QVERIFY(good.openChannel(99, aSession.id, aSession.keyHandle));
    QVERIFY(good.waitClosed(5000));

    for (auto& socket : bad)
        socket->abort();
    bad.clear();
    QTRY_COMPARE_WITH_TIMEOUT(aHost.server().connectionCount(), 0, DrainTimeout);
}

void RoadSoakTest::badConnectionsLeaveHostServing()
{
    QFETCH_GLOBAL(bool, capped);
    RoadHost host;
    if (!capped) {
        TRoadAdmission::TLimits limits = host.admission().limits();
        limits.total = limits.perSource = 100 * BadConnections;
        host.admission().setLimits(limits);
    }
    THostSession* session = RoadHost::addSession();
    QVERIFY(session);
    const qint64 self = ::getpid();
    const int threadsBefore = qovtest::threadCount(self);

    soakRound(host, *session);
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY_WITH_TIMEOUT(qovtest::threadCount(self) <= threadsBefore, 10000);
    const qint64 residentAfterFirst = qovtest::residentKiB(self);

    soakRound(host, *session);
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY_WITH_TIMEOUT(qovtest::threadCount(self) <= threadsBefore, 10000);
    const qint64 growth = qovtest::residentKiB(self) - residentAfterFirst;
    qInfo("resident memory growth over the second round: %lld KiB", growth);
    if (MemoryIsMeasurable)
        QVERIFY2(growth < AllowedGrowthKiB, qPrintable(QStringLiteral("grew by %1 KiB").arg(growth)));

    // The session the good viewers used is still live, and the host still serves it.
    QVERIFY(RoadHost::isLive(session));
    RoadViewer last;
    QVERIFY(last.connectTo(host.port()));
    QVERIFY(last.openChannel(99, session->id, session->keyHandle));
}

QTEST_MAIN(RoadSoakTest)
#include "tst_road_soak.moc"
