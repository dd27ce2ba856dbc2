// Screen channels beyond their caps, per session and on the whole host: each is refused with a line in the log and
// an access answer of 0, starts no work process, and the channels already open keep working; a channel that ends
// makes room again, and a place given back early is given back once. Channels whose viewers typed a lot and left
// give their session's places back at once but the host's only with their work processes, so channels reopened at
// once never make the host run more work processes than its cap; a new channel waits for such a place rather than
// being refused. In process, on the test's display.
#include "capture_support.h"
#include "road_host.h"
#include "screen_viewer.h"
#include "startup_machine.h"

#include "screen_channel_quota.h"
#include "work_channel_client.h"

#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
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
// Sessions that between them ask for more channels than the host serves.
constexpr int TypingSessions = 3;
// What each viewer types before it leaves, sent as Unicode characters in messages of a few thousand: letters, each
// of which the desktop replays, so many that the replay goes on for a while after the viewer has gone.
constexpr int TypedCharacters = 20000;
constexpr int CharactersPerMessage = 2000;
constexpr int Letters = 26;
// How often the work processes are counted while channels end and open.
constexpr int CountEveryMs = 20;
// A reopened channel may meet a refusal for a moment, until the host has seen the close of those before it.
constexpr int RefusedRetryMs = 50;
// How often the viewers that wait their turn speak while another is pumped.
constexpr int SpeakEveryMs = 1000;
// A quota's wait for a place that channels whose viewers have gone hold, in the cases that drive one directly.
constexpr int QuotaWaitMs = 5000;
constexpr int GiveBackAfterMs = 300;

// The most work processes of this process seen at once, counted every few milliseconds on a thread of its own
// while the object lives.
class WorkProcessPeak
{
public:
    WorkProcessPeak()
        : fThread([this] {
            while (!fStop.load()) {
                const int count = qovtest::workProcessPids(::getpid()).size();
                fPeak = qMax(fPeak.load(), count);
                ++fSamples;
                std::this_thread::sleep_for(std::chrono::milliseconds(CountEveryMs));
            }
        })
    {}
    ~WorkProcessPeak() { stop(); }
    void stop()
    {
        fStop = true;
        if (fThread.joinable())
            fThread.join();
    }
    int peak() const { return fPeak.load(); }
    int samples() const { return fSamples.load(); }

private:
    std::atomic<bool> fStop {false};
    std::atomic<int> fPeak {0};
    std::atomic<int> fSamples {0};
    std::thread fThread;
};

// Characters typed as a viewer types them: each one down and up, by its code point.
QList<TMyInputEvent> typedCharacters(int aFirst, int aCount)
{
    QList<TMyInputEvent> records;
    for (int i = aFirst; i < aFirst + aCount; ++i) {
        const qint32 character = 'a' + i % Letters;
        records << qovtest::keyRecord(character, TMyInputEvent::KeyUnicode)
                << qovtest::keyRecord(character, TMyInputEvent::KeyUnicode | TMyInputEvent::KeyUp);
    }
    return records;
}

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
    void aNewChannelMeetsTheHostsPlaces_data();
    void aNewChannelMeetsTheHostsPlaces();
    void channelsReopenedAfterTypingKeepTheHostsCap();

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
    // Pumps aViewer with aPump in slices until it succeeds, every open channel's viewer speaking between them, so
    // that none reaches the host's read time-out however long a loaded machine makes the wait; false on a failure
    // or once Bound has passed.
    bool pumpSpeaking(ScreenViewer& aViewer, const std::function<bool(int aSliceMs)>& aPump);
    bool pumpToRoot(ScreenViewer& aViewer);
    // A frame begins on aViewer's channel: its work process serves it. The frame is read, not painted (a loaded
    // machine may keep the first work process from telling the screen's size in time, and the picture then has
    // none).
    bool frameBegins(ScreenViewer& aViewer);
    // A channel of aSession, open with a frame begun.
    void openServedChannel(THostSession& aSession);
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

bool TestScreenChannelCaps::pumpSpeaking(ScreenViewer& aViewer, const std::function<bool(int aSliceMs)>& aPump)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        keepAlive();
        if (aPump(SpeakEveryMs))
            return true;
        if (!aViewer.failure().isEmpty() || waited.elapsed() >= Bound)
            return false;
    }
}

bool TestScreenChannelCaps::pumpToRoot(ScreenViewer& aViewer)
{
    return pumpSpeaking(aViewer,
                        [&](int aSliceMs) { return aViewer.pumpUntilCanvas([this] { return root(); }, aSliceMs); });
}

bool TestScreenChannelCaps::frameBegins(ScreenViewer& aViewer)
{
    return pumpSpeaking(aViewer, [&aViewer](int aSliceMs) {
        QElapsedTimer read;
        read.start();
        for (qint64 left = aSliceMs; left > 0; left = aSliceMs - read.elapsed()) {
            qovtest::ScreenMessage message;
            if (aViewer.readMessage(message, int(left)) && message.type == ScreenViewer::TypeFrameBegin)
                return true;
        }
        return false;
    });
}

void TestScreenChannelCaps::openServedChannel(THostSession& aSession)
{
    keepAlive();
    auto viewer = std::make_unique<ScreenViewer>(fHost->port(), aSession.id, aSession.keyHandle);
    QVERIFY2(viewer->open(), qPrintable(viewer->failure()));
    QVERIFY2(frameBegins(*viewer), qPrintable(viewer->failure()));
    fOpen.push_back({std::move(viewer), &aSession, nullptr});
}

void TestScreenChannelCaps::openChannel(THostSession& aSession)
{
    keepAlive();
    const QList<THostSessionMode*> before = qovtest::sessionModes(aSession);
    auto viewer = std::make_unique<ScreenViewer>(fHost->port(), aSession.id, aSession.keyHandle);
    // Channels wait their turn to be pumped: none may end at the host's read time-out meanwhile.
    viewer->setKeepAlive(1000);
    QVERIFY2(viewer->open(), qPrintable(viewer->failure()));
    QVERIFY2(pumpToRoot(*viewer), qPrintable(viewer->failure()));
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
        ScreenViewer& viewer = *fOpen[i].viewer;
        QVERIFY2(pumpToRoot(viewer), qPrintable(QStringLiteral("channel %1: %2").arg(i).arg(viewer.failure())));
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

// A channel whose viewer has gone gives its session's place back at once, from its input thread, and the host's at
// its end: each part counts once however many threads give it back at the same time, and a refused place gives
// nothing back.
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
        refused.leaveSession();
        refused.release();
    }
    QCOMPARE(quota.openCount(), 1);
    QCOMPARE(quota.sessionCount(*session), 1);
    const auto fromManyThreads = [](const std::function<void()>& aGive) {
        std::vector<std::thread> givers;
        for (int i = 0; i < 8; ++i)
            givers.emplace_back(aGive);
        for (std::thread& giver : givers)
            giver.join();
    };
    fromManyThreads([&place] { place->leaveSession(); });
    QCOMPARE(quota.sessionCount(*session), 0);
    QCOMPARE(quota.openCount(), 1);
    QCOMPARE(quota.goneCount(), 1);
    // The session may take its place again while the first object still holds the host's.
    TScreenChannelQuota::TPlace again(quota, *session);
    QCOMPARE(again.refusal(), TScreenChannelQuota::NotRefused);
    QCOMPARE(quota.openCount(), 2);
    fromManyThreads([&place] { place->release(); });
    QCOMPARE(quota.openCount(), 1);
    QCOMPARE(quota.goneCount(), 0);
    QCOMPARE(quota.sessionCount(*session), 1);
    // That object's end changes nothing more.
    place.reset();
    QCOMPARE(quota.openCount(), 1);
    QCOMPARE(quota.sessionCount(*session), 1);
}

void TestScreenChannelCaps::aNewChannelMeetsTheHostsPlaces_data()
{
    QTest::addColumn<int>("gone"); // of the host's two places, held by channels whose viewers have gone
    QTest::addColumn<bool>("givenBack"); // one of those gives its place back a moment after the new channel came
    QTest::addColumn<int>("refusal");
    QTest::addColumn<bool>("waits"); // the answer comes only after the give-back, or after the quota's wait
    QTest::newRow("all held by viewers that are there: refused at once")
        << 0 << false << int(TScreenChannelQuota::HostFull) << false;
    QTest::newRow("one held by a viewer that has gone: the place once its work process has ended")
        << 1 << true << int(TScreenChannelQuota::NotRefused) << true;
    QTest::newRow("all held by viewers that have gone: the first place back")
        << 2 << true << int(TScreenChannelQuota::NotRefused) << true;
    QTest::newRow("held by viewers that have gone and not given back: refused after the wait")
        << 2 << false << int(TScreenChannelQuota::HostFull) << true;
}

// A session with room meets a host whose places are all held: it is refused at once while viewers that are there
// hold them, and waits for a place that a channel whose viewer has gone gives back, woken as it comes and no
// longer than the quota's wait.
void TestScreenChannelCaps::aNewChannelMeetsTheHostsPlaces()
{
    QFETCH(int, gone);
    QFETCH(bool, givenBack);
    QFETCH(int, refusal);
    QFETCH(bool, waits);
    TScreenChannelQuota quota(2, 2, QuotaWaitMs);
    THostSession* holder = RoadHost::addSession();
    THostSession* newcomer = RoadHost::addSession();
    QVERIFY(holder && newcomer);
    std::vector<std::unique_ptr<TScreenChannelQuota::TPlace>> held;
    for (int i = 0; i < quota.total(); ++i) {
        held.push_back(std::make_unique<TScreenChannelQuota::TPlace>(quota, *holder));
        QCOMPARE(held.back()->refusal(), TScreenChannelQuota::NotRefused);
        if (i < gone)
            held.back()->leaveSession();
    }
    QCOMPARE(quota.goneCount(), gone);
    std::thread giver;
    if (givenBack)
        giver = std::thread([&held] {
            std::this_thread::sleep_for(std::chrono::milliseconds(GiveBackAfterMs));
            held.front()->release();
        });
    QElapsedTimer timer;
    timer.start();
    TScreenChannelQuota::TPlace place(quota, *newcomer);
    const qint64 elapsed = timer.elapsed();
    if (giver.joinable())
        giver.join();
    QCOMPARE(int(place.refusal()), refusal);
    const qint64 least = givenBack ? GiveBackAfterMs : QuotaWaitMs;
    if (waits)
        QVERIFY2(elapsed >= least - 1, qPrintable(QString::number(elapsed)));
    else
        QVERIFY2(elapsed < QuotaWaitMs / 2, qPrintable(QString::number(elapsed)));
    // The session's place is the newcomer's only while it holds the host's; the host never holds more than its cap.
    QCOMPARE(quota.sessionCount(*newcomer), refusal == TScreenChannelQuota::NotRefused ? 1 : 0);
    QVERIFY(quota.openCount() <= quota.total());
}

// Three sessions ask for three channels each: the host serves its cap and refuses the rest. Each viewer types
// tens of thousands of characters and leaves at once (its socket closed without an end message), and each session
// opens its three channels again right away. The work
// processes that still replay what the viewers typed count against the host until they have ended: the host never
// runs more than its cap, and the reopened channels are let in (all but those beyond the cap) as places come back.
void TestScreenChannelCaps::channelsReopenedAfterTypingKeepTheHostsCap()
{
    std::vector<THostSession*> sessions;
    for (int i = 0; i < TypingSessions; ++i) {
        sessions.push_back(RoadHost::addSession());
        QVERIFY(sessions.back());
    }
    for (THostSession* session : sessions) {
        for (int i = 0; i < PerSession && int(fOpen.size()) < Total; ++i)
            QOV_STEP(openServedChannel(*session));
    }
    QOV_STEP(refusedChannel(*sessions.back(), QStringLiteral("refused: %1 are open").arg(Total)));

    WorkProcessPeak peak;
    for (OpenChannel& open : fOpen) {
        for (int sent = 0; sent < TypedCharacters; sent += CharactersPerMessage)
            QVERIFY(open.viewer->sendInput(typedCharacters(sent, CharactersPerMessage)));
    }
    for (OpenChannel& open : fOpen)
        open.viewer->close();
    fOpen.clear();

    for (THostSession* session : sessions) {
        for (int i = 0; i < PerSession; ++i) {
            keepAlive();
            QElapsedTimer sinceFirst;
            sinceFirst.start();
            for (;;) {
                auto viewer = std::make_unique<ScreenViewer>(fHost->port(), session->id, session->keyHandle);
                if (viewer->open()) {
                    fOpen.push_back({std::move(viewer), session, nullptr});
                    break;
                }
                QCOMPARE(viewer->failure(), QStringLiteral("access answer 0"));
                // Refused for good once the host's places are all held by viewers that are there; until then only
                // while the host has not yet seen the close of the channels before.
                if (int(fOpen.size()) == Total)
                    break;
                QVERIFY2(sinceFirst.elapsed() < Bound,
                         qPrintable(QStringLiteral("still refused with %1 open").arg(fOpen.size())));
                QTest::qWait(RefusedRetryMs);
            }
        }
    }
    QCOMPARE(int(fOpen.size()), Total);
    for (OpenChannel& open : fOpen)
        QVERIFY2(frameBegins(*open.viewer), qPrintable(open.viewer->failure()));
    peak.stop();
    qInfo() << "at most" << peak.peak() << "work processes at once," << peak.samples() << "counts";
    QVERIFY(peak.samples() > 0);
    QVERIFY2(peak.peak() <= Total, qPrintable(QStringLiteral("%1 work processes at once").arg(peak.peak())));
    QCOMPARE(qovtest::workProcessPids(::getpid()).size(), Total);
    QCOMPARE(TScreenChannelQuota::instance().openCount(), Total);
}

QOV_SCREEN_TEST_MAIN(TestScreenChannelCaps)
#include "tst_screen_channel_caps.moc"
