// Viewers on slow lines against the running program, side by side on one host while the whole screen changes: one
// that reads about 250 kB/s keeps its channel and ends with the root's picture; one that takes nothing (but still
// talks) is dropped once nothing has drained for the host's limit; the host's memory stays bounded meanwhile.
// Both viewers read through small receive buffers, so the TCP window really closes on the host.
#include "capture_support.h"
#include "process_memory.h"
#include "road_process.h"
#include "screen_viewer.h"
#include "startup_machine.h"
#include "test_support.h"
#include "viewer_client.h"
#include "viewer_host.h"
#include "work_channel_client.h"

#include "screen_output_thread.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

#include <unistd.h>

using qovtest::ScreenViewer;

namespace {

constexpr int Bound = 20000;
const QString Password = QStringLiteral("slow-line-3318");
constexpr int SlowRate = 250000;
// How long the screen keeps changing all over while the slow viewer falls behind: long enough that, at the frame
// window's pace of one frame a second, far more piles up than the line carries.
constexpr int ChangingMs = 12000;
constexpr int RepaintMs = 400;
// Noise that keeps two bits of each colour: a full-screen frame of about 1.6 MB, some seven seconds of the line.
constexpr quint32 CoarseNoise = 0x00c0c0c0;
constexpr int ReceiveBuffer = 32 * 1024;
// A viewer that says nothing for the host's read time-out (15 s) is dropped for its silence; these viewers talk.
constexpr int TalkMs = 2000;
// Two channels of full-screen frames in flight and what the program holds besides.
constexpr qint64 AllowedGrowthKiB = 64 * 1024;

// The host service itself among this test's processes: the program started with no argument.
qint64 hostPid()
{
    for (const qint64 pid : qovtest::descendantPids(::getpid())) {
        const QStringList arguments = qovtest::processArguments(pid);
        if (arguments == QStringList {qovtest::hostBinary()})
            return pid;
    }
    return 0;
}

// The work process that came with a channel: the one id listed now that was not before.
QString newWorkId(const QStringList& aBefore)
{
    for (const QString& id : qovtest::workProcessIds(::getpid())) {
        if (!aBefore.contains(id))
            return id;
    }
    return {};
}

} // namespace

class TestSlowViewer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void slowViewerIsServedAndSilentLineIsDropped();

private:
    QImage root() { return fDesk->root(); }
    // A viewer of its own session with the picture complete, and the id of its channel's work process.
    void openViewer(quint16 aPort, std::unique_ptr<ScreenViewer>& aViewer, QString& aWorkId);

    std::unique_ptr<qovtest::ScreenDesk> fDesk;
};

void TestSlowViewer::initTestCase()
{
    fDesk = std::make_unique<qovtest::ScreenDesk>();
    QVERIFY(fDesk->isReady());
}

void TestSlowViewer::cleanupTestCase()
{
    fDesk.reset();
}

void TestSlowViewer::openViewer(quint16 aPort, std::unique_ptr<ScreenViewer>& aViewer, QString& aWorkId)
{
    const qovtest::ViewerLogon logon = qovtest::logOn(aPort, Password);
    QVERIFY2(logon.ok, qPrintable(logon.failure));
    const QStringList before = qovtest::workProcessIds(::getpid());
    aViewer = std::make_unique<ScreenViewer>(aPort, logon);
    QVERIFY2(aViewer->open(), qPrintable(aViewer->failure()));
    QVERIFY2(aViewer->pumpUntilCanvas([this] { return root(); }, Bound), qPrintable(aViewer->failure()));
    aWorkId = newWorkId(before);
    QVERIFY(!aWorkId.isEmpty());
}

void TestSlowViewer::slowViewerIsServedAndSilentLineIsDropped()
{
    qovtest::ViewerTestHost host;
    QVERIFY(host.start(Password));
    const qint64 pid = hostPid();
    QVERIFY(pid > 0);
    std::unique_ptr<ScreenViewer> slow;
    std::unique_ptr<ScreenViewer> stuck;
    QString slowWork;
    QString stuckWork;
    QOV_STEP(openViewer(host.port(), slow, slowWork));
    QOV_STEP(openViewer(host.port(), stuck, stuckWork));

    qovtest::MemoryWatch memory(pid);
    QVERIFY(stuck->limitReceiveBuffers(ReceiveBuffer));
    stuck->stopReading();
    QElapsedTimer sinceStuck;
    sinceStuck.start();
    QVERIFY(slow->setReadRate(SlowRate));
    slow->setKeepAlive(TalkMs);
    const qint64 slowBytesBefore = slow->bytesRead();
    QElapsedTimer sinceSlow;
    sinceSlow.start();

    // Whatever the slow viewer waits for, the stuck one keeps talking, the host's memory is looked at and the end
    // of the stuck viewer's channel (its work process goes with it) is noted.
    QElapsedTimer sinceTalk;
    sinceTalk.start();
    qint64 stuckEndedAfter = -1;
    const auto alongside = [&] {
        memory.sample();
        if (sinceTalk.elapsed() >= TalkMs) {
            stuck->sendWord(8, 0);
            sinceTalk.restart();
        }
        if (stuckEndedAfter < 0 && !qovtest::workProcessIds(::getpid()).contains(stuckWork))
            stuckEndedAfter = sinceStuck.elapsed();
    };

    // The whole screen changes again and again; the last picture painted stays.
    quint32 seed = 1;
    QElapsedTimer sincePaint;
    const auto changing = [&] {
        alongside();
        if (!sincePaint.isValid() || sincePaint.elapsed() >= RepaintMs) {
            qovtest::paintRootNoise(fDesk->display(), QRect(0, 0, 1920, 1080), seed++, CoarseNoise);
            sincePaint.start();
        }
        return sinceSlow.elapsed() >= ChangingMs;
    };
    QVERIFY2(slow->pumpUntil(changing, ChangingMs + Bound), qPrintable(slow->failure()));
    const qint64 readWhileChanging = slow->bytesRead() - slowBytesBefore;

    // The slow viewer catches up: its picture becomes the root's.
    int lookedAt = -1;
    const QImage last = root();
    const auto caughtUp = [&] {
        alongside();
        // Looked at once per complete frame.
        if (slow->frames() != slow->completeFrames() || slow->completeFrames() == lookedAt)
            return false;
        lookedAt = slow->completeFrames();
        return slow->canvas().equals(last);
    };
    QVERIFY2(slow->pumpUntil(caughtUp, TScreenOutputThread::NoDrainLimitMs + 3 * Bound), qPrintable(slow->failure()));
    const qint64 caughtUpAfter = sinceSlow.elapsed();
    const qint64 slowBytes = slow->bytesRead() - slowBytesBefore;

    // The stuck viewer's channel ends once nothing has drained for the limit; the slow one stays meanwhile.
    QVERIFY2(slow->pumpUntil(
                 [&] {
                     alongside();
                     return stuckEndedAfter >= 0;
                 },
                 TScreenOutputThread::NoDrainLimitMs + 3 * Bound),
             qPrintable(slow->failure()));
    QVERIFY(stuck->closedByHost(Bound));
    QVERIFY(qovtest::workProcessIds(::getpid()).contains(slowWork));
    slow->pumpFor(500);
    QVERIFY2(slow->failure().isEmpty(), qPrintable(slow->failure()));

    const double rate = slowBytes * 1000.0 / qMax<qint64>(caughtUpAfter, 1);
    qInfo().noquote() << QStringLiteral("slow viewer: %1 bytes in %2 ms (%3 kB/s), %4 of them while the screen "
                                        "changed; %5 frames; its picture equal to the root %2 ms after it slowed")
                             .arg(slowBytes)
                             .arg(caughtUpAfter)
                             .arg(rate / 1000.0, 0, 'f', 1)
                             .arg(readWhileChanging)
                             .arg(slow->completeFrames());
    qInfo().noquote()
        << QStringLiteral("stuck viewer: channel ended %1 ms after it stopped reading").arg(stuckEndedAfter);
    qInfo().noquote() << QStringLiteral("host memory: VmRSS %1 KiB at the start, at most %2 KiB, VmHWM %3 KiB; "
                                        "growth %4 KiB")
                             .arg(memory.baselineKiB())
                             .arg(memory.mostResidentKiB())
                             .arg(memory.peakKiB())
                             .arg(memory.growthKiB());

    // The rate held: the test's viewer really was slow.
    QVERIFY2(rate <= SlowRate * 1.2, qPrintable(QString::number(rate)));
    QVERIFY2(stuckEndedAfter >= TScreenOutputThread::NoDrainLimitMs, qPrintable(QString::number(stuckEndedAfter)));
    if (qovtest::MemoryIsMeasurable)
        QVERIFY2(memory.growthKiB() < AllowedGrowthKiB, qPrintable(QString::number(memory.growthKiB())));
}

QOV_STARTUP_TEST_MAIN(TestSlowViewer)
#include "tst_slow_viewer.moc"
