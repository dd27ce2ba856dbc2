// The screen channel's waits end on the events that end the channel: a mode closed while the channel waits for a
// work process to serve its endpoint ends it at once, not when the wait is over, and a first work process that
// ends before it serves its endpoint does not hold the opening up. Work processes that cannot listen are started
// again less and less often, with their reason written once; one that merely outlives its settling time does not
// make the pauses short again, and once the cause has gone a replacement comes within a few seconds. The work
// processes of these rows never serve their endpoint: this test program, started as a work process while the
// variables below are set, waits to be ended ("1"), ends at once ("ends"), ends a while after its settling time
// without a word ("outlives"), or runs the real program in a temporary folder where it cannot listen.
#include "road_host.h"
#include "road_process.h"
#include "screen_viewer.h"
#include "startup_machine.h"

#include "global_host.h"
#include "host_session_manager.h"
#include "screen_channel.h"
#include "session_proccess_control_thread.h"

#include "capture_support.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

#include <signal.h>
#include <unistd.h>

using qovtest::RoadHost;
using qovtest::ScreenViewer;

namespace {

constexpr int Bound = 20000;
// Far below the waits the rows close the mode in: the first work process is asked for up to 1000 ms + 5000 ms,
// a replacement waited for up to 3000 ms.
constexpr int EndBound = 2000;
// Far below the 6000 ms that asking a first work process that has ended again and again took (its 1000 ms, then the
// endpoint's connect time-out), whatever the time a loaded machine takes to start it and to see it end.
constexpr int OpeningBound = 5000;
const char* const SilentWorkVariable = "QOV_TEST_SILENT_WORK";
// A folder in which the real work process is to listen, and a file in which every work process notes its start.
const char* const WorkFolderVariable = "QOV_TEST_WORK_TMPDIR";
const char* const WorkStartsVariable = "QOV_TEST_WORK_STARTS";
// How long work processes that cannot listen are watched, and the cap on how many may start meanwhile (a pause that
// grows from 1 s starts them at about 0, 1, 3 and 7 s; one that does not, about every second).
constexpr int NoListenSpanMs = 8000;
constexpr int NoListenMostStarts = 5;
// A replacement after a work process that served comes after the short pause again, not after the grown one.
constexpr int ShortReplaceBoundMs = 5000;
// How long a work process that outlives its settling time lives.
constexpr int OutlivingLifeMs = TSessionProccessControlThread::SettleMs + 500;
// Work processes that do not serve, one after another, before their cause goes; by then the pause has grown past
// what a replacement may take once the cause has gone (a pause that doubles without a low cap is 16 s by then).
constexpr int FailingStarts = 5;
// The pause before the fourth start, after three that did not serve, is at least this much.
constexpr int GrownPauseMs = 3000;
constexpr int ReplaceAfterCauseBoundMs = 10000;

bool isWorkCall()
{
    QFile file(QStringLiteral("/proc/self/cmdline"));
    return file.open(QIODevice::ReadOnly) && file.readAll().split('\0').contains(QByteArrayLiteral("-work"));
}

// Runs before the work call is handed to the real program: a work process notes its start, and one started while
// the silent variable is set stays silent until it is ended, or ends at once.
bool holdSilentWork()
{
    if (!isWorkCall())
        return false;
    const QString starts = qEnvironmentVariable(WorkStartsVariable);
    QFile noted(starts);
    // Closed at once: a process that plays a silent part never returns from here.
    if (!starts.isEmpty() && noted.open(QIODevice::Append)) {
        noted.write(QByteArray::number(QDateTime::currentMSecsSinceEpoch()) + '\n');
        noted.close();
    }
    // Without a runtime folder the process keeps its endpoints in a folder of its own in TMPDIR.
    if (qEnvironmentVariableIsSet(WorkFolderVariable)) {
        qputenv("TMPDIR", qgetenv(WorkFolderVariable));
        qunsetenv("XDG_RUNTIME_DIR");
    }
    if (!qEnvironmentVariableIsSet(SilentWorkVariable))
        return false;
    if (qgetenv(SilentWorkVariable) == "ends")
        ::_exit(0);
    if (qgetenv(SilentWorkVariable) == "outlives") {
        ::usleep(useconds_t(OutlivingLifeMs) * 1000);
        ::_exit(0);
    }
    for (;;)
        ::pause();
}

[[maybe_unused]] const bool silentWorkHeld = holdSilentWork();

// The starts noted so far, in ms since the first.
QList<qint64> workStarts(const QString& aFile)
{
    QFile file(aFile);
    QList<qint64> starts;
    if (!file.open(QIODevice::ReadOnly))
        return starts;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            starts << line.toLongLong();
    }
    for (int i = starts.size() - 1; i >= 0; --i)
        starts[i] -= starts.first();
    return starts;
}

qint64 onlyWorkProcess()
{
    const QList<qint64> pids = qovtest::workProcessPids(::getpid());
    return pids.size() == 1 ? pids.first() : 0;
}

QString shownStarts(const QList<qint64>& aStarts)
{
    QStringList shown;
    for (const qint64 at : aStarts)
        shown << QString::number(at);
    return shown.join(QStringLiteral(", "));
}

// Reads the channel's messages until aDone holds for one, within aBound; the viewer speaks meanwhile so as not to be
// dropped. For a channel whose picture has the size that no work process could tell, whose frames are only read.
bool readUntil(ScreenViewer& aViewer, const std::function<bool(const qovtest::ScreenMessage&)>& aDone, int aBound)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < aBound) {
        aViewer.sendWord(8, 0);
        qovtest::ScreenMessage message;
        if (aViewer.readMessage(message, 500) && aDone(message))
            return true;
    }
    return false;
}

// Keeps the viewer speaking and its messages read until aDone holds, within aBound.
bool keepUntil(ScreenViewer& aViewer, const std::function<bool()>& aDone, int aBound)
{
    QElapsedTimer waited;
    waited.start();
    while (!aDone()) {
        if (waited.elapsed() >= aBound)
            return false;
        aViewer.sendWord(8, 0);
        qovtest::ScreenMessage message;
        aViewer.readMessage(message, 100);
    }
    return true;
}

} // namespace

class TestChannelSupervision : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void modeClosedWhileAWorkProcessStarts_data();
    void modeClosedWhileAWorkProcessStarts();
    void firstWorkProcessEndsBeforeItServes();
    void workProcessesThatCannotListenAreStartedLessOften();
    void replacementsAfterProcessesThatDoNotServe_data();
    void replacementsAfterProcessesThatDoNotServe();

private:
    std::unique_ptr<qovtest::ScreenDesk> fDesk;
    std::unique_ptr<RoadHost> fHost;
};

void TestChannelSupervision::initTestCase()
{
    fDesk = std::make_unique<qovtest::ScreenDesk>();
    QVERIFY(fDesk->isReady());
}

void TestChannelSupervision::cleanupTestCase()
{
    fDesk.reset();
}

void TestChannelSupervision::init()
{
    for (const char* variable : {SilentWorkVariable, WorkFolderVariable, WorkStartsVariable})
        qunsetenv(variable);
    fHost = std::make_unique<RoadHost>();
    QVERIFY(fHost->server().isListening());
}

void TestChannelSupervision::cleanup()
{
    for (const char* variable : {SilentWorkVariable, WorkFolderVariable, WorkStartsVariable})
        qunsetenv(variable);
    fHost.reset();
    QTRY_COMPARE_WITH_TIMEOUT(qovtest::workProcessPids(::getpid()), QList<qint64>(), Bound);
}

void TestChannelSupervision::modeClosedWhileAWorkProcessStarts_data()
{
    QTest::addColumn<bool>("replacement");
    QTest::newRow("the opening waits for the first work process") << false;
    QTest::newRow("the channel waits for a replacement") << true;
}

void TestChannelSupervision::modeClosedWhileAWorkProcessStarts()
{
    QFETCH(bool, replacement);
    THostSession* session = RoadHost::addSession();
    QVERIFY(session);
    ScreenViewer viewer(fHost->port(), session->id, session->keyHandle);
    if (replacement) {
        QVERIFY2(viewer.open(), qPrintable(viewer.failure()));
        QVERIFY2(viewer.pumpUntil([&] { return viewer.completeFrames() > 0; }, Bound), qPrintable(viewer.failure()));
        const qint64 first = onlyWorkProcess();
        QVERIFY(first != 0);
        qputenv(SilentWorkVariable, "1");
        ::kill(pid_t(first), SIGKILL);
        QVERIFY(viewer.pumpUntil(
            [&] {
                const qint64 next = onlyWorkProcess();
                return next != 0 && next != first;
            },
            Bound));
    } else {
        qputenv(SilentWorkVariable, "1");
        // The host registers the mode once it has given up waiting for the work process, and then asks it for the
        // session parameters until its connect time-out.
        QVERIFY2(viewer.open(ScreenViewer::ZeroRead), qPrintable(viewer.failure()));
        QTRY_COMPARE_WITH_TIMEOUT(qovtest::sessionModes(*session).size(), 1, Bound);
    }
    // On a loaded machine the opening may give up waiting before the process has even started.
    QTRY_VERIFY_WITH_TIMEOUT(onlyWorkProcess() != 0, Bound);

    QElapsedTimer timer;
    timer.start();
    QVERIFY(TGlobalHost::fSessionManager.closeSessionModeById(qovtest::sessionModes(*session).value(0)->id));
    QVERIFY(viewer.closedByHost(Bound));
    QVERIFY2(timer.elapsed() < EndBound, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(qovtest::sessionModes(*session).isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(qovtest::workProcessPids(::getpid()), QList<qint64>(), Bound);
}

// The first work process ends before it serves its endpoint: the opening sees that at once and answers the viewer
// without asking that process again and again (which took the endpoint's connect time-out, 5000 ms, after the
// 1000 ms the process was given); the supervision then replaces the process while the viewer stays.
void TestChannelSupervision::firstWorkProcessEndsBeforeItServes()
{
    THostSession* session = RoadHost::addSession();
    QVERIFY(session);
    ScreenViewer viewer(fHost->port(), session->id, session->keyHandle);
    qputenv(SilentWorkVariable, "ends");
    QElapsedTimer timer;
    timer.start();
    const bool opened = viewer.open();
    const qint64 elapsed = timer.elapsed();
    // The replacement comes 1000 ms after the first process was seen to end: it is a real work process.
    qunsetenv(SilentWorkVariable);
    QVERIFY2(opened, qPrintable(viewer.failure()));
    QVERIFY2(elapsed < OpeningBound, qPrintable(QString::number(elapsed)));
    // Seen once is enough: a process in the middle of its start shows no arguments for a moment.
    QVERIFY(QTest::qWaitFor([] { return onlyWorkProcess() != 0; }, Bound));
    QCOMPARE(qovtest::sessionModes(*session).size(), 1);
}

// Every work process of the channel finds that it cannot listen (the path of its endpoints' folder leaves no room
// for an endpoint's name) and tells the host why:
// the host starts the next one after a pause that doubles each time, and says why once. Once one serves again, a
// work process that dies is replaced after the short pause again.
void TestChannelSupervision::workProcessesThatCannotListenAreStartedLessOften()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString startsFile = dir.filePath(QStringLiteral("starts"));
    qputenv(WorkStartsVariable, startsFile.toLocal8Bit());
    const QString deep = dir.filePath(QString(60, QLatin1Char('d')) + QLatin1Char('/') + QString(60, QLatin1Char('e')));
    QVERIFY(QDir().mkpath(deep));
    qputenv(WorkFolderVariable, deep.toLocal8Bit());
    qovtest::DebugTextCollector log;
    THostSession* session = RoadHost::addSession();
    QVERIFY(session);
    ScreenViewer viewer(fHost->port(), session->id, session->keyHandle);
    viewer.setKeepAlive(1000);
    QVERIFY2(viewer.open(), qPrintable(viewer.failure()));
    viewer.pumpFor(NoListenSpanMs);

    const QList<qint64> starts = workStarts(startsFile);
    QVERIFY2(starts.size() >= 3 && starts.size() <= NoListenMostStarts, qPrintable(shownStarts(starts)));
    // Each start comes at least the grown pause after the one before (and after that one's end): the time the
    // processes take to start and to end only adds to it.
    for (int i = 1; i < starts.size(); ++i) {
        const qint64 pause =
            qMin<qint64>(qint64(TScreenChannel::ReplacePauseMs) << (i - 1), TScreenChannel::ReplacePauseCapMs);
        QVERIFY2(starts[i] - starts[i - 1] >= pause, qPrintable(shownStarts(starts)));
    }
    int causes = 0;
    for (const QString& text : log.texts())
        causes += text.contains(QStringLiteral("its work process cannot serve (cannot listen on its endpoint")) ? 1 : 0;
    QCOMPARE(causes, 1);

    // The next one can listen: the viewer gets frames. Its picture has the size that no work process could tell
    // (none), so the frames are only read, not painted, and the viewer speaks meanwhile so as not to be dropped.
    qunsetenv(WorkFolderVariable);
    QVERIFY(readUntil(
        viewer, [](const qovtest::ScreenMessage& aMessage) { return aMessage.type == ScreenViewer::TypeFrameBegin; },
        4 * Bound));
    const qint64 served = onlyWorkProcess();
    QVERIFY(served != 0);
    const int before = workStarts(startsFile).size();
    QElapsedTimer sinceKill;
    sinceKill.start();
    ::kill(pid_t(served), SIGKILL);
    QVERIFY(readUntil(
        viewer, [&](const qovtest::ScreenMessage&) { return workStarts(startsFile).size() > before; }, Bound));
    QVERIFY2(sinceKill.elapsed() < ShortReplaceBoundMs, qPrintable(QString::number(sinceKill.elapsed())));
}

void TestChannelSupervision::replacementsAfterProcessesThatDoNotServe_data()
{
    QTest::addColumn<QByteArray>("part");
    QTest::addColumn<int>("lifeMs"); // how long each lives
    QTest::newRow("processes that end without a word") << QByteArray("ends") << 0;
    QTest::newRow("processes that outlive their settling time without a word")
        << QByteArray("outlives") << OutlivingLifeMs;
}

// Work processes that never say that they serve their endpoint, one after another: the pause before each
// replacement grows, also after one that outlived its settling time (it served nobody). Once the cause has gone the
// next replacement comes within a few seconds, not after a pause that has grown on and on.
void TestChannelSupervision::replacementsAfterProcessesThatDoNotServe()
{
    QFETCH(QByteArray, part);
    QFETCH(int, lifeMs);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString startsFile = dir.filePath(QStringLiteral("starts"));
    qputenv(WorkStartsVariable, startsFile.toLocal8Bit());
    qputenv(SilentWorkVariable, part);
    THostSession* session = RoadHost::addSession();
    QVERIFY(session);
    ScreenViewer viewer(fHost->port(), session->id, session->keyHandle);
    QVERIFY2(viewer.open(), qPrintable(viewer.failure()));
    QVERIFY2(keepUntil(
                 viewer, [&] { return workStarts(startsFile).size() >= FailingStarts; }, 6 * Bound),
             qPrintable(shownStarts(workStarts(startsFile))));
    // The cause goes: the next process is a real one.
    qunsetenv(SilentWorkVariable);
    QElapsedTimer sinceCauseGone;
    sinceCauseGone.start();
    const QList<qint64> failing = workStarts(startsFile);
    // The start before the fourth comes the grown pause after the third process's end.
    QVERIFY2(failing[3] - failing[2] >= lifeMs + GrownPauseMs, qPrintable(shownStarts(failing)));

    QVERIFY2(keepUntil(
                 viewer, [&] { return workStarts(startsFile).size() > FailingStarts; }, 2 * Bound),
             qPrintable(shownStarts(workStarts(startsFile))));
    qInfo() << "replaced" << sinceCauseGone.elapsed() << "ms after the cause went; starts"
            << shownStarts(workStarts(startsFile));
    QVERIFY2(sinceCauseGone.elapsed() < ReplaceAfterCauseBoundMs,
             qPrintable(QStringLiteral("%1 ms after the cause went; starts %2")
                            .arg(sinceCauseGone.elapsed())
                            .arg(shownStarts(workStarts(startsFile)))));
}

QOV_SCREEN_TEST_MAIN(TestChannelSupervision)
#include "tst_channel_supervision.moc"
