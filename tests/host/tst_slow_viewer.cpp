// Viewers on slow lines against the running program, side by side on one host with a viewer that takes nothing (but
// still talks), which is dropped once nothing has drained for the host's limit. One viewer reads about 250 kB/s
// while the whole screen changes and ends with the root's picture, the host's memory staying bounded meanwhile;
// another reads 20 kB/s through a large change that waits for it in the host's send queue for longer than the
// limit, and keeps its channel, since what it takes drains that queue. All connect with a small receive buffer and
// Ethernet-sized segments, set before the first byte, so the TCP window really closes on the host: a slow line
// holds the host back by flow control, as a real one does, and never by segments its end has no room for. A
// picture is compared with the root as it is then: the host's panel on the same screen changes when a channel ends.
#include "capture_support.h"
#include "process_memory.h"
#include "road_process.h"
#include "screen_viewer.h"
#include "startup_machine.h"
#include "test_support.h"
#include "viewer_client.h"
#include "viewer_host.h"
#include "work_channel_client.h"

#include "my_socket_base.h"
#include "screen_output_thread.h"
#include "wire_format.h"

#include <QElapsedTimer>
#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

using qovtest::ScreenViewer;

namespace {

constexpr int Bound = 20000;
const QRect Screen(0, 0, 1920, 1080);
const QString Password = QStringLiteral("slow-line-3318");
constexpr int SlowRate = 250000;
// A line so slow that the system's send queue on the host, which takes megabytes on loopback, holds what it is
// sent for far longer than the host's limit.
constexpr int VerySlowRate = 20000;
constexpr int FullRate = 1000 * 1000 * 1000;
constexpr int FullRateBuffer = 4 * 1024 * 1024;
// How long past the host's limit the very slow viewer must keep its channel while it reads.
constexpr int BeyondLimitMs = 15000;
// How long the screen keeps changing all over while the slow viewer falls behind: long enough that, at the frame
// window's pace of one frame a second, far more piles up than the line carries.
constexpr int ChangingMs = 12000;
constexpr int RepaintMs = 400;
// Noise that keeps two bits of each colour: a full-screen frame of about 1.6 MB, some seven seconds of the line.
constexpr quint32 CoarseNoise = 0x00c0c0c0;
// Each viewer's system receive buffer, set before it connects; the stuck viewer's socket device reads no further
// ahead than this either.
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

// When a viewer's channel ends, seen from its work process, which goes with it: the host may close the channel
// long before a slow viewer has read what was sent before the close.
struct ChannelEnd
{
    QString workId;
    QElapsedTimer clock;
    qint64 after = -1;

    void look()
    {
        if (after < 0 && !qovtest::workProcessIds(::getpid()).contains(workId))
            after = clock.elapsed();
    }
    bool seen() const { return after >= 0; }
};

// Keeps a viewer talking (type 8, which the host reads and ignores) from a thread of its own while the test's
// thread is busy elsewhere: opening another viewer, or waiting for one to be closed, can take longer under load than
// the host waits for a word from a viewer, and only what a viewer fails to take may end its channel here.
// Owner: the step that is busy elsewhere. Stop and wait: the destructor.
class TalkMeanwhile
{
public:
    explicit TalkMeanwhile(TMySocketBase& aSocket)
        : fThread([this, &aSocket] {
            std::unique_lock<std::mutex> lock(fMutex);
            while (!fStop) {
                aSocket.writeData(TWireWriter(TByteOrder::BigEndian).int32(8).int32(0).take());
                fWake.wait_for(lock, std::chrono::milliseconds(TalkMs), [this] { return fStop; });
            }
        })
    {
    }
    ~TalkMeanwhile()
    {
        {
            const std::lock_guard<std::mutex> lock(fMutex);
            fStop = true;
        }
        fWake.notify_all();
        fThread.join();
    }
    TalkMeanwhile(const TalkMeanwhile&) = delete;
    TalkMeanwhile& operator=(const TalkMeanwhile&) = delete;

private:
    std::mutex fMutex;
    std::condition_variable fWake;
    bool fStop = false;
    std::thread fThread; // started last, once the members it uses exist
};

// A viewer that takes nothing but keeps talking, so that only what it fails to take can end its channel.
struct StuckViewer
{
    std::unique_ptr<ScreenViewer> viewer;
    ChannelEnd end;
    QElapsedTimer sinceTalk;

    void stop()
    {
        viewer->limitReceiveBuffers(ReceiveBuffer);
        viewer->stopReading();
        end.clock.start();
        sinceTalk.start();
    }
    void look()
    {
        if (sinceTalk.elapsed() >= TalkMs) {
            viewer->sendWord(8, 0);
            sinceTalk.restart();
        }
        end.look();
    }
};

} // namespace

class TestSlowViewer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void slowViewerIsServedAndSilentLineIsDropped();
    void verySlowViewerOutlastsTheLimitAndSilentLineIsDropped();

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
    aViewer->setLineBuffer(ReceiveBuffer);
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
    StuckViewer stuck;
    QString slowWork;
    QOV_STEP(openViewer(host.port(), slow, slowWork));
    {
        const TalkMeanwhile talking(slow->socket());
        QOV_STEP(openViewer(host.port(), stuck.viewer, stuck.end.workId));
    }

    qovtest::MemoryWatch memory(pid);
    stuck.stop();
    slow->setReadRate(SlowRate);
    slow->setKeepAlive(TalkMs);
    const qint64 slowBytesBefore = slow->bytesRead();
    QElapsedTimer sinceSlow;
    sinceSlow.start();

    // Whatever the slow viewer waits for, the stuck one is looked after and the host's memory is looked at.
    const auto alongside = [&] {
        memory.sample();
        stuck.look();
    };

    // The whole screen changes again and again; the last picture painted stays.
    quint32 seed = 1;
    QElapsedTimer sincePaint;
    const auto changing = [&] {
        alongside();
        if (!sincePaint.isValid() || sincePaint.elapsed() >= RepaintMs) {
            qovtest::paintRootNoise(fDesk->display(), Screen, seed++, CoarseNoise);
            sincePaint.start();
        }
        return sinceSlow.elapsed() >= ChangingMs;
    };
    QVERIFY2(slow->pumpUntil(changing, ChangingMs + Bound), qPrintable(slow->failure()));
    const qint64 readWhileChanging = slow->bytesRead() - slowBytesBefore;

    // The slow viewer catches up: its picture becomes the root's (with the panel as it is by then: the stuck
    // viewer's channel may end meanwhile).
    int lookedAt = -1;
    const auto caughtUp = [&] {
        alongside();
        // Looked at once per complete frame.
        if (slow->frames() != slow->completeFrames() || slow->completeFrames() == lookedAt)
            return false;
        lookedAt = slow->completeFrames();
        return slow->canvas().equals(root());
    };
    QVERIFY2(slow->pumpUntil(caughtUp, TScreenOutputThread::NoDrainLimitMs + 3 * Bound), qPrintable(slow->failure()));
    const qint64 caughtUpAfter = sinceSlow.elapsed();
    const qint64 slowBytes = slow->bytesRead() - slowBytesBefore;

    // The stuck viewer's channel ends once nothing has drained for the limit; the slow one stays meanwhile.
    QVERIFY2(slow->pumpUntil(
                 [&] {
                     alongside();
                     return stuck.end.seen();
                 },
                 TScreenOutputThread::NoDrainLimitMs + 3 * Bound),
             qPrintable(slow->failure()));
    {
        const TalkMeanwhile talking(slow->socket());
        QVERIFY(stuck.viewer->closedByHost(Bound));
    }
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
        << QStringLiteral("stuck viewer: channel ended %1 ms after it stopped reading").arg(stuck.end.after);
    qInfo().noquote() << QStringLiteral("host memory: VmRSS %1 KiB at the start, at most %2 KiB, VmHWM %3 KiB; "
                                        "growth %4 KiB")
                             .arg(memory.baselineKiB())
                             .arg(memory.mostResidentKiB())
                             .arg(memory.peakKiB())
                             .arg(memory.growthKiB());

    // The rate held: the test's viewer really was slow.
    QVERIFY2(rate <= SlowRate * 1.2, qPrintable(QString::number(rate)));
    QVERIFY2(stuck.end.after >= TScreenOutputThread::NoDrainLimitMs, qPrintable(QString::number(stuck.end.after)));
    if (qovtest::MemoryIsMeasurable)
        QVERIFY2(memory.growthKiB() < AllowedGrowthKiB, qPrintable(QString::number(memory.growthKiB())));
}

// A line so slow that what the host has handed to the system waits there for longer than the limit: the viewer
// keeps its channel as long as it takes bytes, however few, and once it reads at full speed its picture becomes the
// root's, nothing lost. The viewer beside it that takes nothing is still dropped after the limit.
void TestSlowViewer::verySlowViewerOutlastsTheLimitAndSilentLineIsDropped()
{
    qovtest::ViewerTestHost host;
    QVERIFY(host.start(Password));
    std::unique_ptr<ScreenViewer> slow;
    StuckViewer stuck;
    ChannelEnd slowEnd;
    QOV_STEP(openViewer(host.port(), slow, slowEnd.workId));
    {
        const TalkMeanwhile talking(slow->socket());
        QOV_STEP(openViewer(host.port(), stuck.viewer, stuck.end.workId));
    }

    stuck.stop();
    slow->setReadRate(VerySlowRate);
    slow->setKeepAlive(TalkMs);
    slowEnd.clock.start();
    const QElapsedTimer& sinceSlow = slowEnd.clock;

    // The large change: the whole screen in noise that barely compresses, some megabytes, more than the system's
    // send queue and the host's room together.
    qovtest::paintRootNoise(fDesk->display(), Screen, 1);

    // The slow viewer reads on, well past the limit and past the stuck viewer's end; its channel stays.
    QVERIFY2(slow->pumpUntil(
                 [&] {
                     stuck.look();
                     slowEnd.look();
                     return slowEnd.seen()
                         || (stuck.end.seen()
                             && sinceSlow.elapsed() >= TScreenOutputThread::NoDrainLimitMs + BeyondLimitMs);
                 },
                 TScreenOutputThread::NoDrainLimitMs + BeyondLimitMs + 3 * Bound),
             qPrintable(slow->failure()));
    const qint64 slowAfter = sinceSlow.elapsed();
    QVERIFY2(!slowEnd.seen(),
             qPrintable(QStringLiteral("the slow viewer's channel ended %1 ms after it slowed").arg(slowEnd.after)));
    {
        const TalkMeanwhile talking(slow->socket());
        QVERIFY(stuck.viewer->closedByHost(Bound));
    }
    // The change was still on its way: the line really was slow, and what the host sent waited past the limit.
    QVERIFY(!slow->canvas().equals(root()));

    // At full speed, the socket device reading far ahead, the picture catches up with the root: nothing was
    // lost on the way. (A rate, however high, keeps the viewer on the message it is in the middle of.)
    slow->setReadRate(FullRate);
    slow->limitReceiveBuffers(FullRateBuffer);
    QElapsedTimer catchUp;
    catchUp.start();
    QVERIFY2(slow->pumpUntilCanvas([this] { return root(); }, 3 * Bound), qPrintable(slow->failure()));

    qInfo().noquote() << QStringLiteral("very slow viewer: channel kept %1 ms at %2 kB/s; picture equal to the root "
                                        "%3 ms after it read at full speed")
                             .arg(slowAfter)
                             .arg(VerySlowRate / 1000)
                             .arg(catchUp.elapsed());
    qInfo().noquote()
        << QStringLiteral("stuck viewer: channel ended %1 ms after it stopped reading").arg(stuck.end.after);
    QVERIFY2(stuck.end.after >= TScreenOutputThread::NoDrainLimitMs, qPrintable(QString::number(stuck.end.after)));
}

QOV_STARTUP_TEST_MAIN(TestSlowViewer)
#include "tst_slow_viewer.moc"
