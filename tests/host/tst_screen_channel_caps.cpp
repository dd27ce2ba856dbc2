// Screen channels beyond their caps, per session and on the whole host: each is refused with a line in the log and
// an access answer of 0, starts no work process, and the channels already open keep working; a channel that ends
// makes room again, and a place given back early is given back once. In process, on the test's display.
#include "capture_support.h"
#include "road_host.h"
#include "screen_viewer.h"
#include "startup_machine.h"

#include "screen_channel_quota.h"

#include <QtTest>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

using qovtest::RoadHost;
using qovtest::ScreenViewer;

namespace {

constexpr int Bound = 20000;
constexpr int PerSession = TScreenChannelQuota::PerSession;
constexpr int Total = TScreenChannelQuota::Total;

} // namespace

class TestScreenChannelCaps : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void channelsPerSession();
    void channelsOnTheHost();
    void aPlaceIsGivenBackOnce();

private:
    // A channel of aSession, open with its picture complete.
    void openChannel(THostSession& aSession);
    // The channel is closed by the host (its mode closed, or its session ended) and forgotten here.
    void awaitEnd(std::size_t aIndex);
    // Every channel that ended has given its place back, once everything it started has stopped.
    void awaitPlacesGiven();
    // A channel of aSession that the host refuses; aLine is what the log must say.
    void refusedChannel(THostSession& aSession, const QString& aLine);
    // A change on the screen reaches every open channel.
    void allStillWork();
    // Every open channel's viewer speaks (a word the host reads and ignores), so that none reaches the host's read
    // time-out while the test is busy with others.
    void keepAlive();
    QImage root() { return fDesk->root(); }

    std::unique_ptr<qovtest::ScreenDesk> fDesk;
    std::unique_ptr<RoadHost> fHost;
    struct OpenChannel
    {
        std::unique_ptr<ScreenViewer> viewer;
        THostSession* session;
        THostSessionMode* mode; // the mode that the channel registered
    };
    std::vector<OpenChannel> fOpen;
    int fDrawn = 0;
};

void TestScreenChannelCaps::initTestCase()
{
    fDesk = std::make_unique<qovtest::ScreenDesk>();
    QVERIFY(fDesk->isReady());
}

void TestScreenChannelCaps::cleanupTestCase()
{
    fDesk.reset();
}

void TestScreenChannelCaps::init()
{
    fHost = std::make_unique<RoadHost>();
    QVERIFY(fHost->server().isListening());
}

void TestScreenChannelCaps::cleanup()
{
    fOpen.clear();
    fHost.reset();
    QTRY_COMPARE_WITH_TIMEOUT(qovtest::workProcessIds(::getpid()), QStringList(), Bound);
}

void TestScreenChannelCaps::keepAlive()
{
    for (OpenChannel& open : fOpen)
        open.viewer->sendWord(8, 0);
}

void TestScreenChannelCaps::openChannel(THostSession& aSession)
{
    keepAlive();
    const QList<THostSessionMode*> before = qovtest::sessionModes(aSession);
    auto viewer = std::make_unique<ScreenViewer>(fHost->port(), aSession.id, aSession.keyHandle);
    // Channels wait their turn to be pumped: none may end at the host's read time-out meanwhile.
    viewer->setKeepAlive(1000);
    QVERIFY2(viewer->open(), qPrintable(viewer->failure()));
    QVERIFY2(viewer->pumpUntilCanvas([this] { return root(); }, Bound), qPrintable(viewer->failure()));
    THostSessionMode* mode = nullptr;
    for (THostSessionMode* listed : qovtest::sessionModes(aSession)) {
        if (!before.contains(listed))
            mode = listed;
    }
    QVERIFY(mode);
    fOpen.push_back({std::move(viewer), &aSession, mode});
}

void TestScreenChannelCaps::awaitEnd(std::size_t aIndex)
{
    QVERIFY(fOpen.at(aIndex).viewer->closedByHost(Bound));
    fOpen.erase(fOpen.begin() + std::ptrdiff_t(aIndex));
}

void TestScreenChannelCaps::awaitPlacesGiven()
{
    keepAlive();
    QTRY_COMPARE_WITH_TIMEOUT(TScreenChannelQuota::instance().openCount(), int(fOpen.size()), Bound);
}

void TestScreenChannelCaps::refusedChannel(THostSession& aSession, const QString& aLine)
{
    keepAlive();
    qovtest::DebugTextCollector log;
    const int modes = qovtest::sessionModes(aSession).size();
    ScreenViewer refused(fHost->port(), aSession.id, aSession.keyHandle);
    QVERIFY(!refused.open(ScreenViewer::AccessAnswered));
    QCOMPARE(refused.failure(), QStringLiteral("access answer 0"));
    QVERIFY(refused.closedByHost(Bound));
    const QStringList texts = log.texts();
    QVERIFY2(std::any_of(texts.begin(), texts.end(), [&aLine](const QString& aText) { return aText.contains(aLine); }),
             qPrintable(texts.join(QLatin1Char('\n'))));
    // Nothing was started for it: no mode, no place (and so no work process).
    QCOMPARE(qovtest::sessionModes(aSession).size(), modes);
    QCOMPARE(TScreenChannelQuota::instance().openCount(), int(fOpen.size()));
}

void TestScreenChannelCaps::allStillWork()
{
    ++fDrawn;
    qovtest::fillRootRect(fDesk->display(), QRect(40 * fDrawn, 30 * fDrawn, 300, 200),
                          qRgb(20 * fDrawn, 250 - 20 * fDrawn, 90));
    for (std::size_t i = 0; i < fOpen.size(); ++i) {
        keepAlive();
        ScreenViewer& viewer = *fOpen[i].viewer;
        QVERIFY2(viewer.pumpUntilCanvas([this] { return root(); }, Bound),
                 qPrintable(QStringLiteral("channel %1: %2").arg(i).arg(viewer.failure())));
    }
}

void TestScreenChannelCaps::channelsPerSession()
{
    THostSession* session = RoadHost::addSession();
    QVERIFY(session);
    for (int i = 0; i < PerSession; ++i)
        QOV_STEP(openChannel(*session));
    QOV_STEP(refusedChannel(*session, QStringLiteral("refused: its session has %1 open").arg(PerSession)));
    QOV_STEP(allStillWork());

    // Another session is not held to this one's fill.
    THostSession* other = RoadHost::addSession();
    QOV_STEP(openChannel(*other));

    // One channel of the session ends (its mode closed from the panel): the session may open another.
    fOpen.front().mode->closed = true;
    QOV_STEP(awaitEnd(0));
    QOV_STEP(awaitPlacesGiven());
    QCOMPARE(qovtest::sessionModes(*session).size(), PerSession - 1);
    QOV_STEP(openChannel(*session));
    QOV_STEP(allStillWork());
}

void TestScreenChannelCaps::channelsOnTheHost()
{
    // The host's fill, spread over as few sessions as their own caps allow.
    std::vector<THostSession*> sessions;
    for (int open = 0; open < Total; ++open) {
        if (open % PerSession == 0)
            sessions.push_back(RoadHost::addSession());
        QOV_STEP(openChannel(*sessions.back()));
    }
    QCOMPARE(TScreenChannelQuota::instance().openCount(), Total);

    // A session with no channel yet is refused all the same.
    THostSession* late = RoadHost::addSession();
    QOV_STEP(refusedChannel(*late, QStringLiteral("refused: %1 are open").arg(Total)));
    QOV_STEP(allStillWork());

    // A session that ends takes its channels along, and makes room for others.
    TGlobalHost::fSessionManager.deleteSession(sessions.front()->id, false);
    for (std::size_t i = fOpen.size(); i-- > 0;) {
        if (fOpen[i].session == sessions.front())
            QOV_STEP(awaitEnd(i));
    }
    QOV_STEP(awaitPlacesGiven());
    QVERIFY(qovtest::sessionModes(*sessions.front()).isEmpty());
    QCOMPARE(int(fOpen.size()), Total - PerSession);
    QOV_STEP(openChannel(*late));
    QOV_STEP(allStillWork());
}

// A channel whose viewer has gone gives its place back at once, from its input thread, and again at its end: the
// place counts once however many threads give it back at the same time, and a refused place gives nothing back.
void TestScreenChannelCaps::aPlaceIsGivenBackOnce()
{
    THostSession* session = RoadHost::addSession();
    QVERIFY(session);
    TScreenChannelQuota quota(1, 2);
    auto place = std::make_unique<TScreenChannelQuota::TPlace>(quota, *session);
    QCOMPARE(place->refusal(), TScreenChannelQuota::NotRefused);
    QCOMPARE(quota.openCount(), 1);
    {
        TScreenChannelQuota::TPlace refused(quota, *session);
        QCOMPARE(refused.refusal(), TScreenChannelQuota::SessionFull);
        refused.release();
    }
    QCOMPARE(quota.openCount(), 1);
    std::vector<std::thread> givers;
    for (int i = 0; i < 8; ++i)
        givers.emplace_back([&place] { place->release(); });
    for (std::thread& giver : givers)
        giver.join();
    QCOMPARE(quota.openCount(), 0);
    // The session may take its place again while the first object still lives; that object's end changes nothing.
    TScreenChannelQuota::TPlace again(quota, *session);
    QCOMPARE(again.refusal(), TScreenChannelQuota::NotRefused);
    place.reset();
    QCOMPARE(quota.openCount(), 1);
}

QOV_SCREEN_TEST_MAIN(TestScreenChannelCaps)
#include "tst_screen_channel_caps.moc"
