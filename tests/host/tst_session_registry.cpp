// The session registry: sessions and modes found, ended and expired, its snapshot and its status texts.
#include <QtTest>

#include <QDomDocument>
#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

#include "host_session_manager.h"
#include "tick_count.h"

namespace {

// A session ready for the registry, the way the logon completes it.
THostSession* makeSession(const QString& aId, const QString& aIp = QStringLiteral("::1"))
{
    auto* session = new THostSession;
    session->id = aId;
    session->ip = aIp;
    // A nonzero key lets snapshotHoldsLiveSessionsOnly see that the key is not written to the
    // snapshot, since the copy reads it back as 0.
    session->keyHandle = 77;
    session->is_direct_connection = true;
    // Activity starts at the logon time, so expiry counts idleness from the moment the session was
    // made.
    session->started_time = TTickCount::msecSinceEpoch();
    session->lastActivity = session->started_time;
    return session;
}

} // namespace

// Each test starts from the same three sessions built in init, and any mode a test adds on the
// stack is taken out of its session before the test returns.
class TestSessionRegistry : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void lookupById_data();
    void lookupById();
    void secondLiveSessionRefused();
    void endClosesEveryMode();
    void endOfUnknownOrEndedSessionDoesNothing();
    void removeFreesSession();
    void modesOfOneSession();
    void closeModeById_data();
    void closeModeById();
    void expiryEndsIdleSessionsOnly();
    void incompleteSessionIsNotExpiredAtOnce();
    void snapshotHoldsLiveSessionsOnly();
    void snapshotReadReplacesSessions();
    void unparsableSnapshotGivesEmptyRegistry();
    void statusText_data();
    void statusText();
    void concurrentUse();

private:
    // Rebuilt for every test in init, so ended sessions and modes never carry from one test to the
    // next.
    std::unique_ptr<THostSessionManager> fRegistry;
    // The three session pointers are handed to the registry by addSession and are not freed by the
    // test itself.
    THostSession* fOld = nullptr;
    THostSession* fNew = nullptr;
    THostSession* fOther = nullptr;
};

void TestSessionRegistry::init()
{
    // An ended "Viewer-A", its live successor "viewer-a" and an unrelated live session.
    fRegistry.reset(new THostSessionManager);
    fOld = makeSession(QStringLiteral("Viewer-A"), QStringLiteral("10.0.0.1"));
    fNew = makeSession(QStringLiteral("viewer-a"), QStringLiteral("10.0.0.2"));
    fOther = makeSession(QStringLiteral("viewer-b"));
    QVERIFY(fRegistry->addSession(*fOld));
    // The id differs from "Viewer-A" only in case, so this shows ids match without regard to case;
    // false keeps the ended session listed.
    fRegistry->deleteSession(QStringLiteral("VIEWER-A"), false);
    QVERIFY(fOld->isDeleted());
    // Succeeds only because the holder of the same id was ended just before;
    // secondLiveSessionRefused shows a live holder blocks it.
    QVERIFY(fRegistry->addSession(*fNew));
    QVERIFY(fRegistry->addSession(*fOther));
}

void TestSessionRegistry::cleanup()
{
    fRegistry.reset();
}

void TestSessionRegistry::lookupById_data()
{
    QTest::addColumn<QString>("asked");
    QTest::addColumn<bool>("withDeleted");
    QTest::addColumn<QString>("found"); // "old", "new", "other" or "none"

    // Without ended sessions only the live "viewer-a" can match, whatever the case asked.
    QTest::newRow("live only, lower case") << QStringLiteral("viewer-a") << false << "new";
    QTest::newRow("live only, other case") << QStringLiteral("VIEWER-A") << false << "new";
    // With ended sessions both Viewer-A entries match, and fOld wins because it was added first.
    QTest::newRow("with ended, first in list") << QStringLiteral("viewer-A") << true << "old";
    QTest::newRow("another session") << QStringLiteral("Viewer-B") << false << "other";
    QTest::newRow("another session with ended") << QStringLiteral("viewer-b") << true << "other";
    QTest::newRow("unknown") << QStringLiteral("viewer-c") << true << "none";
    // An empty id matches no session, not even with ended ones included.
    QTest::newRow("empty id") << QString() << true << "none";
}

void TestSessionRegistry::lookupById()
{
    QFETCH(QString, asked);
    QFETCH(bool, withDeleted);
    QFETCH(QString, found);
    // Maps each "found" word to the pointer the lookup must return; "none" maps to nullptr.
    const QHash<QString, THostSession*> expected{
        {"old", fOld}, {"new", fNew}, {"other", fOther}, {"none", nullptr}};
    QCOMPARE(fRegistry->getSessionById(asked, withDeleted), expected.value(found));
}

void TestSessionRegistry::secondLiveSessionRefused()
{
    // "VIEWER-B" clashes with the live "viewer-b" only when case is ignored, so refusal shows the
    // same case-blind matching.
    std::unique_ptr<THostSession> duplicate(makeSession(QStringLiteral("VIEWER-B")));
    QVERIFY(!fRegistry->addSession(*duplicate));
    const QList<THostSession*> expected{fOld, fNew, fOther};
    // The refused session is not listed, and the order stays the order of adding.
    QCOMPARE(fRegistry->sessions, expected);
    QCOMPARE(fRegistry->getSessionById(QStringLiteral("viewer-b"), true), fOther);
    // Once the holder ends, the id is free again.
    fRegistry->deleteSession(QStringLiteral("viewer-b"), false);
    QVERIFY(fRegistry->addSession(*duplicate));
    // Ownership moves to the registry only after a successful add; before that, the unique_ptr
    // frees the duplicate if a check fails.
    QCOMPARE(fRegistry->getSessionById(QStringLiteral("viewer-b"), false), duplicate.release());
}

void TestSessionRegistry::endClosesEveryMode()
{
    // The modes live on the stack, so the test must take them out of their sessions before it
    // returns, as it does below.
    THostSessionMode first;
    THostSessionMode second;
    THostSessionMode elsewhere;
    fNew->addSessionMode(first);
    fNew->addSessionMode(second);
    fOther->addSessionMode(elsewhere);

    fRegistry->deleteSession(QStringLiteral("VIEWER-a"), false);
    QVERIFY(first.closed);
    QVERIFY(second.closed);
    QVERIFY(!elsewhere.closed);
    QVERIFY(fNew->isDeleted());
    // Ending stamps a nonzero end time, which endOfUnknownOrEndedSessionDoesNothing relies on
    // staying unchanged.
    QVERIFY(fNew->deletedTime > 0);
    QCOMPARE(fRegistry->getSessionById(QStringLiteral("viewer-a"), false), nullptr);
    // Ending is not removal: all three sessions are still listed.
    QCOMPARE(fRegistry->sessions.size(), 3);

    // The channels take their modes out before they free them.
    fRegistry->deleteSessionMode(*fNew, first.id);
    fRegistry->deleteSessionMode(*fNew, second.id);
    fRegistry->deleteSessionMode(*fOther, elsewhere.id);
    QVERIFY(fNew->modes.isEmpty());
}

void TestSessionRegistry::endOfUnknownOrEndedSessionDoesNothing()
{
    // Saved so a later attempt to end the same session can be shown not to restamp it.
    const qint64 endedAt = fOld->deletedTime;
    THostSessionMode lateMode;
    fOld->addSessionMode(lateMode);
    // Only the live "viewer-a" is found; the ended one keeps its time and its mode stays open.
    fRegistry->deleteSession(QStringLiteral("viewer-a"), false);
    // The second call finds no live "viewer-a" any more, so it must change nothing.
    fRegistry->deleteSession(QStringLiteral("viewer-a"), false);
    fRegistry->deleteSession(QStringLiteral("nobody"), false);
    QCOMPARE(fOld->deletedTime.load(), endedAt);
    QVERIFY(!lateMode.closed);
    QVERIFY(!fOther->isDeleted());
    // Taken out before the stack mode goes out of scope.
    fOld->deleteSessionMode(lateMode.id);
}

void TestSessionRegistry::removeFreesSession()
{
    THostSessionMode mode;
    fOther->addSessionMode(mode);
    // With true the session is both ended and taken off the list, and its modes are still closed
    // first.
    fRegistry->deleteSession(QStringLiteral("VIEWER-B"), true);
    QVERIFY(mode.closed);
    const QList<THostSession*> expected{fOld, fNew};
    QCOMPARE(fRegistry->sessions, expected);
    QCOMPARE(fRegistry->getSessionById(QStringLiteral("viewer-b"), true), nullptr);
}

void TestSessionRegistry::modesOfOneSession()
{
    THostSessionMode mode;
    // A mixed-case id, to test case-blind lookup against exact-case removal.
    mode.id = QStringLiteral("{abc-DEF}");
    // A fresh mode starts as type 0, stamped with roughly the current time, and open.
    QCOMPARE(mode.mode, 0);
    QVERIFY(qAbs(mode.started_mark - TTickCount::msecSinceEpoch()) < 5000);
    QVERIFY(!mode.closed);

    fNew->addSessionMode(mode);
    // Adding the same mode twice keeps a single entry.
    fNew->addSessionMode(mode);
    QCOMPARE(fNew->modes.size(), 1);
    QCOMPARE(fNew->getSessionModeById(QStringLiteral("{ABC-def}")), &mode);
    // The registry searches the modes of every session, also case-blind.
    QCOMPARE(fRegistry->getSessionModeById(QStringLiteral("{abc-def}")), &mode);

    // Removal is by the exact id only.
    fNew->deleteSessionMode(QStringLiteral("{ABC-DEF}"));
    QCOMPARE(fNew->modes.size(), 1);
    fNew->deleteSessionMode(mode.id);
    QVERIFY(fNew->modes.isEmpty());
    QCOMPARE(fRegistry->getSessionModeById(mode.id), nullptr);

    // Modes of ended sessions are still found by id.
    fOld->addSessionMode(mode);
    QCOMPARE(fRegistry->getSessionModeById(mode.id), &mode);
    // clearModes empties the list without the exact-id removal deleteSessionMode needs.
    fOld->clearModes();
    QVERIFY(fOld->modes.isEmpty());
}

void TestSessionRegistry::closeModeById_data()
{
    QTest::addColumn<QString>("asked");
    QTest::addColumn<bool>("closed");
    QTest::newRow("exact") << QStringLiteral("{m-1}") << true;
    QTest::newRow("other case") << QStringLiteral("{M-1}") << true;
    QTest::newRow("unknown") << QStringLiteral("{m-2}") << false;
}

void TestSessionRegistry::closeModeById()
{
    QFETCH(QString, asked);
    QFETCH(bool, closed);
    THostSessionMode mode;
    mode.id = QStringLiteral("{m-1}");
    THostSessionMode neighbour;
    fOther->addSessionMode(neighbour);
    fOther->addSessionMode(mode);
    // Returns whether a mode was found; the id is matched regardless of case, as the "other case"
    // row shows.
    QCOMPARE(fRegistry->closeSessionModeById(asked), closed);
    QCOMPARE(mode.closed.load(), closed);
    // Only the matching mode is closed, and closing a mode does not end its session.
    QVERIFY(!neighbour.closed);
    QVERIFY(!fOther->isDeleted());
    // Both stack modes are taken out before the test returns.
    fRegistry->deleteSessionMode(*fOther, mode.id);
    fRegistry->deleteSessionMode(*fOther, neighbour.id);
}

void TestSessionRegistry::expiryEndsIdleSessionsOnly()
{
    const qint64 now = TTickCount::msecSinceEpoch();
    THostSessionMode mode;
    // With limit L, fNew has been idle L+1 ms and fOther exactly L ms; only idleness above L ends
    // a session.
    fNew->lastActivity = now - THostSessionManager::SessionIdleLimitMs - 1;
    fNew->addSessionMode(mode);
    fOther->lastActivity = now - THostSessionManager::SessionIdleLimitMs;

    // The return value counts the sessions ended in this run: just fNew.
    QCOMPARE(fRegistry->expireSessions(now), 1);
    QVERIFY(fNew->isDeleted());
    QVERIFY(mode.closed);
    QVERIFY(!fOther->isDeleted());
    // An ended session is not counted again on a second run at the same time.
    QCOMPARE(fRegistry->expireSessions(now), 0);
    // One ms later fOther's idleness becomes L+1, so it is now ended.
    QCOMPARE(fRegistry->expireSessions(now + 1), 1);
    QVERIFY(fOther->isDeleted());
    fRegistry->deleteSessionMode(*fNew, mode.id);
}

void TestSessionRegistry::incompleteSessionIsNotExpiredAtOnce()
{
    // No start or activity time is set here; addSession must fill them in, or expiry would see a
    // session idle since time zero.
    auto* bare = new THostSession;
    bare->id = QStringLiteral("bare");
    QVERIFY(fRegistry->addSession(*bare));
    QVERIFY(bare->started_time > 0);
    QVERIFY(bare->lastActivity > 0);
    QCOMPARE(fRegistry->expireSessions(TTickCount::msecSinceEpoch()), 0);
    QVERIFY(!bare->isDeleted());
}

void TestSessionRegistry::snapshotHoldsLiveSessionsOnly()
{
    // Ending "viewer-b" leaves only "viewer-a" live, so the snapshot must skip both ended
    // sessions.
    fRegistry->deleteSession(QStringLiteral("viewer-b"), false);
    fNew->peerVersion.product = QStringLiteral("QOV");
    fNew->peerVersion.version = 70250;
    THostSessionMode mode;
    mode.mode = THostSessionMode::ModeRemoteDesktop;
    fNew->addSessionMode(mode);
    THostOptInternetId settings;
    settings.internet_id = QStringLiteral("123456789012");
    settings.use_internet_id = true;
    auto* server = new THostOptInternetIdServerEntity;
    server->host_name = QStringLiteral("relay");
    settings.server_list.append(server);

    QByteArray snapshot;
    // The three flags after the settings come back as enabled true, connected false and connecting
    // true in the copy below.
    QVERIFY(fRegistry->serializeWithStatus(settings, true, false, true, QStringLiteral("pw"), snapshot));

    QDomDocument doc;
    QVERIFY(doc.setContent(snapshot));
    const QDomElement root = doc.documentElement();
    QCOMPARE(root.tagName(), QStringLiteral("host_session_manager"));
    QStringList names;
    for (QDomElement e = root.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        names << e.tagName();
    // The snapshot's top-level elements must come in exactly this order.
    const QStringList order{"sessions",   "internet_id",      "enabled",   "connected",
                            "connecting", "fake_internet_id", "agent_pwd", "host_internet_id_settings"};
    QCOMPARE(names, order);
    QCOMPARE(root.firstChildElement("internet_id").text(), QStringLiteral("123456789012"));
    QCOMPARE(root.firstChildElement("agent_pwd").text(), QStringLiteral("pw"));

    const QDomElement sessions = root.firstChildElement("sessions");
    QCOMPARE(sessions.elementsByTagName("host_session").size(), 1);
    const QDomElement session = sessions.firstChildElement("host_session");
    QCOMPARE(session.attribute("id"), QStringLiteral("viewer-a"));
    names.clear();
    for (QDomElement e = session.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        names << e.tagName();
    // No key, activity or end time is written for a session, which is why those fields read back
    // as 0.
    QCOMPARE(names, (QStringList{"r_version", "ip", "is_direct_connection", "started_time", "modes"}));
    const QDomElement modeElement = session.firstChildElement("modes").firstChildElement("host_session_mode");
    QCOMPARE(modeElement.attribute("id"), mode.id);
    // ModeRemoteDesktop is written as the number 1.
    QCOMPARE(modeElement.firstChildElement("mode").text(), QStringLiteral("1"));

    // Read back the way a window reads it.
    THostSessionManager copy;
    QVERIFY(copy.unSerialize(snapshot));
    QCOMPARE(copy.sessions.size(), 1);
    THostSession* read = copy.sessions.first();
    QCOMPARE(read->id, QStringLiteral("viewer-a"));
    QCOMPARE(read->ip, QStringLiteral("10.0.0.2"));
    QCOMPARE(read->is_direct_connection, true);
    QCOMPARE(read->started_time, fNew->started_time);
    QCOMPARE(read->peerVersion.version, 70250);
    QCOMPARE(read->deletedTime.load(), 0);
    // The 77 set in makeSession is not restored; an unwritten key reads back as 0.
    QCOMPARE(read->keyHandle, 0u);
    QCOMPARE(read->lastActivity.load(), 0);
    QCOMPARE(read->modes.size(), 1);
    QCOMPARE(read->modes.first()->id, mode.id);
    QCOMPARE(read->modes.first()->mode, 1);
    QCOMPARE(read->modes.first()->started_mark, mode.started_mark);
    QCOMPARE(copy.enabled, true);
    QCOMPARE(copy.connected, false);
    QCOMPARE(copy.connecting, true);
    QCOMPARE(copy.agent_pwd, QStringLiteral("pw"));
    QCOMPARE(copy.internetIdOptions.internet_id, QStringLiteral("123456789012"));
    QCOMPARE(copy.internetIdOptions.server_list.size(), 1);
    // Enabled, not connected and connecting gives "Connecting...", as in the statusText rows.
    QCOMPARE(copy.getStatusText(), QStringLiteral("Connecting..."));

    fRegistry->deleteSessionMode(*fNew, mode.id);
}

void TestSessionRegistry::snapshotReadReplacesSessions()
{
    QByteArray first;
    // Serializing without status still holds only live sessions: "viewer-a" and "viewer-b".
    QVERIFY(fRegistry->serialize(first));
    THostSessionManager copy;
    QVERIFY(copy.unSerialize(first));
    QCOMPARE(copy.sessions.size(), 2);

    fRegistry->deleteSession(QStringLiteral("viewer-a"), false);
    QByteArray second;
    QVERIFY(fRegistry->serialize(second));
    // Reading a second snapshot replaces the copy's sessions rather than adding to them, so only
    // "viewer-b" remains.
    QVERIFY(copy.unSerialize(second));
    QCOMPARE(copy.sessions.size(), 1);
    QCOMPARE(copy.sessions.first()->id, QStringLiteral("viewer-b"));
}

void TestSessionRegistry::unparsableSnapshotGivesEmptyRegistry()
{
    THostSessionManager copy;
    // Everything is set first so the later unparsable read can be seen to reset each field.
    copy.enabled = copy.connected = copy.connecting = copy.fake_internet_id = true;
    copy.agent_pwd = QStringLiteral("x");
    copy.internetIdOptions.internet_id = QStringLiteral("123");
    copy.internetIdOptions.use_internet_id = true;
    QByteArray snapshot;
    QVERIFY(fRegistry->serialize(snapshot));
    QVERIFY(copy.unSerialize(snapshot));
    QCOMPARE(copy.sessions.size(), 2);

    // A truncated document still reports success but leaves an empty registry with every flag and
    // text cleared.
    QVERIFY(copy.unSerialize(QByteArray("<host_session_manager><sessions>")));
    QVERIFY(copy.sessions.isEmpty());
    QVERIFY(!copy.enabled && !copy.connected && !copy.connecting && !copy.fake_internet_id);
    QCOMPARE(copy.agent_pwd, QString());
    QCOMPARE(copy.internetIdOptions.internet_id, QString());
}

void TestSessionRegistry::statusText_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("connecting");
    QTest::addColumn<bool>("fake");
    QTest::addColumn<QString>("internetId");
    QTest::addColumn<QString>("text");

    const QString id = QStringLiteral("123456789012");
    // Without the fake flag, a turned-off registry reports "Turned off" if it has an id, whatever
    // its connection flags say.
    QTest::newRow("off with an id") << false << false << false << false << id << "Turned off";
    QTest::newRow("off with an id, stale flags") << false << true << true << false << id << "Turned off";
    QTest::newRow("off without an id") << false << false << false << false << QString() << "Not configured";
    // When enabled, connected takes precedence over connecting, and neither gives "Connection not
    // available".
    QTest::newRow("connected") << true << true << false << false << id << "Ready for connection";
    QTest::newRow("connected wins over connecting") << true << true << true << false << id
                                                    << "Ready for connection";
    QTest::newRow("connecting") << true << false << true << false << id << "Connecting...";
    QTest::newRow("neither") << true << false << false << false << id << "Connection not available";
    // The fake flag overrides every other field and always gives "Connection not available".
    QTest::newRow("fake, connected") << true << true << false << true << id << "Connection not available";
    QTest::newRow("fake, connecting") << true << false << true << true << id << "Connection not available";
    QTest::newRow("fake, off") << false << false << false << true << id << "Connection not available";
    QTest::newRow("fake, not configured") << false << false << false << true << QString()
                                          << "Connection not available";
}

void TestSessionRegistry::statusText()
{
    QFETCH(bool, enabled);
    QFETCH(bool, connected);
    QFETCH(bool, connecting);
    QFETCH(bool, fake);
    QFETCH(QString, internetId);
    QFETCH(QString, text);
    THostSessionManager registry;
    registry.enabled = enabled;
    registry.connected = connected;
    registry.connecting = connecting;
    registry.fake_internet_id = fake;
    registry.internetIdOptions.internet_id = internetId;
    QCOMPARE(registry.getStatusText(), text);
}

// Viewers log on and off, channels open and close their modes, the tray closes modes by id, the expiry runs
// and the windows take snapshots, all at once. Run under the sanitizer build this shows no use after free.
void TestSessionRegistry::concurrentUse()
{
    THostSessionManager registry;
    // Only eight ids, so logons clash often and refusal of a second live holder is exercised
    // constantly.
    constexpr int kIds = 8;
    const auto idOf = [](int aIndex) { return QStringLiteral("Session-%1").arg(aIndex); };
    std::atomic<bool> stop{false};
    std::atomic<int> addedCount{0};
    std::atomic<int> modesRun{0};
    std::atomic<int> modesClosed{0};
    std::atomic<int> badSnapshots{0};
    std::vector<std::unique_ptr<QThread>> threads;
    // Ended sessions stay listed; past this many logons nothing ends sessions any more, so the lookups stay
    // quick and the last live sessions keep their channels busy.
    constexpr int kMaxSessions = 1000;
    // Logons, ending and expiry run only while fewer than kMaxSessions sessions have been added.
    const auto ending = [&addedCount] { return addedCount < kMaxSessions; };
    // If a QTRY or QVERIFY returns early, this stops and joins every thread before the locals they
    // capture by reference go away.
    auto joinAll = qScopeGuard([&] {
        stop = true;
        for (auto& thread : threads)
            thread->wait();
    });

    const auto start = [&threads](std::function<void()> aBody) {
        threads.emplace_back(QThread::create(std::move(aBody)));
        threads.back()->start();
    };

    // Logons: add a session, refused ones are freed by their caller.
    for (int t = 0; t < 3; ++t) {
        start([&, t] {
            for (int i = 0; !stop; ++i) {
                if (!ending()) {
                    QThread::msleep(1);
                    continue;
                }
                // Each logon thread walks the ids from its own offset, so threads try the same id
                // at the same time.
                THostSession* session = makeSession(idOf((i + t) % kIds));
                if (registry.addSession(*session))
                    ++addedCount;
                else
                    delete session;
                QThread::yieldCurrentThread();
            }
        });
    }
    // Screen channels: register a mode, poll it, take it out under the registry's lock, free it.
    for (int t = 0; t < 4; ++t) {
        start([&, t] {
            for (int i = 0; !stop; ++i) {
                // The upper-case id exercises case-blind lookup under load.
                THostSession* session = registry.getSessionById(idOf((i * 3 + t) % kIds).toUpper(), false);
                if (!session)
                    continue;
                // The mode is on the heap and freed at the end of the iteration, only after the
                // registry has taken it out of its session.
                auto mode = std::make_unique<THostSessionMode>();
                mode->mode = THostSessionMode::ModeRemoteDesktop;
                session->addSessionMode(*mode);
                // Gives the tray, ending and expiry threads up to 100 yields to close the mode
                // while it is registered.
                for (int poll = 0; poll < 100 && !mode->closed; ++poll)
                    QThread::yieldCurrentThread();
                if (mode->closed)
                    ++modesClosed;
                // Removal through the registry holds its lock, so a snapshot or a close by id
                // cannot touch the mode once it is freed.
                registry.deleteSessionMode(*session, mode->id);
                ++modesRun;
            }
        });
    }
    // Tray: close modes by the ids a snapshot showed and end sessions; log-off channel: end sessions.
    start([&] {
        for (int i = 0; !stop; ++i) {
            QString modeId;
            if (THostSession* session = registry.getSessionById(idOf(i % kIds), false)) {
                // Registry lock first, then session lock, while the mode list is read.
                QMutexLocker lock(registry.mutex());
                QMutexLocker sessionLock(session->mutex());
                if (!session->modes.isEmpty())
                    modeId = session->modes.first()->id;
            }
            if (!modeId.isEmpty())
                registry.closeSessionModeById(modeId.toUpper());
            // Every seventh round ends the session outright, as a log-off would.
            if (i % 7 == 0 && ending())
                registry.deleteSession(idOf(i % kIds), false);
            QThread::yieldCurrentThread();
        }
    });
    // Expiry: now far ahead so that it ends whatever is live; keep-alive: refresh every live session.
    start([&] {
        while (!stop) {
            if (ending())
                registry.expireSessions(TTickCount::msecSinceEpoch() + 10 * THostSessionManager::SessionIdleLimitMs);
            QThread::msleep(5);
        }
    });
    start([&] {
        for (int i = 0; !stop; ++i) {
            if (THostSession* session = registry.getSessionById(idOf(i % kIds), false))
                session->lastActivity = TTickCount::msecSinceEpoch();
            QThread::yieldCurrentThread();
        }
    });
    // Windows: snapshots read into a copy of their own.
    start([&] {
        THostOptInternetId settings;
        THostSessionManager copy;
        while (!stop) {
            QByteArray snapshot;
            registry.serializeWithStatus(settings, true, true, false, QString(), snapshot);
            copy.unSerialize(snapshot);
            for (THostSession* session : qAsConst(copy.sessions)) {
                // A snapshot must list only live sessions with an id; any other entry counts as a
                // bad snapshot.
                if (session->id.isEmpty() || session->isDeleted())
                    ++badSnapshots;
            }
        }
    });

    // Runs until enough logons, modes and closes have happened, or fails after a minute.
    QTRY_VERIFY_WITH_TIMEOUT(addedCount >= kMaxSessions && modesRun > 2000 && modesClosed > 200, 60000);
    qInfo("sessions added %d, modes run %d, modes closed while open %d", addedCount.load(), modesRun.load(),
          modesClosed.load());
    // Dismissed so the threads are joined here with a time limit, failing the test if any hangs.
    joinAll.dismiss();
    stop = true;
    for (auto& thread : threads)
        QVERIFY(thread->wait(20000));
    QCOMPARE(badSnapshots.load(), 0);

    // At most one live session per id, and every mode was taken out by its channel.
    for (int i = 0; i < kIds; ++i) {
        int live = 0;
        for (THostSession* session : qAsConst(registry.sessions)) {
            if (!session->isDeleted() && session->id.compare(idOf(i), Qt::CaseInsensitive) == 0)
                ++live;
        }
        // However the threads interleaved, no id ended up with two live holders.
        QVERIFY(live <= 1);
    }
    // Every channel thread took its mode out before freeing it, so no session still lists one.
    for (THostSession* session : qAsConst(registry.sessions))
        QVERIFY(session->modes.isEmpty());
}

// Runs without a GUI application.
QTEST_GUILESS_MAIN(TestSessionRegistry)
#include "tst_session_registry.moc"
