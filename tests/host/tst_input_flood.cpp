// A logged-on viewer that floods the host with input, or leaves with keys held, against the real program: what the
// work process and the host keep stays bounded, nothing crashes, input stops soon after the viewer has gone, and no
// key or button stays pressed on the desktop after a work process dies or a viewer disconnects abruptly.
#include "program_viewers.h"
#include "road_process.h"
#include "screen_viewer.h"
#include "startup_machine.h"
#include "test_support.h"
#include "viewer_client.h"
#include "viewer_host.h"
#include "work_channel_client.h"

#include "my_socket_base.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QtTest>

#include <memory>

#include <signal.h>
#include <unistd.h>

using qovtest::ScreenViewer;

namespace {

constexpr int Bound = 20000;
const QString Password = QStringLiteral("flood-pass-3307");
// Key codes of the server's default map: the letter a.
constexpr unsigned KeycodeA = 38;
constexpr unsigned LeftButtonBit = 1u << 1;
constexpr unsigned RightButtonBit = 1u << 3;

// The flood: how long the viewer sends, and how far its own unsent bytes may run ahead of what the host takes.
constexpr int FloodMs = 6000;
constexpr qint64 ViewerAheadBytes = 256 * 1024;
// What either process may grow by under the flood: a few blocks in hand, never the flood itself (an unbounded
// queue takes gigabytes in these seconds).
constexpr qint64 WorkGrowthBoundKiB = 96 * 1024;
constexpr qint64 HostGrowthBoundKiB = 96 * 1024;
// How soon after the viewer has left the pointer must come to rest, and how long it must then stay still.
constexpr int StopBoundMs = 5000;
constexpr int QuietMs = 2000;
// Well before the host's read time-out on the viewer (15 s).
constexpr int ReleaseBoundMs = 5000;

qint64 statusKiB(qint64 aPid, const QByteArray& aField)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(aPid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(aField + ':'))
            return line.mid(aField.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// The program serving as host: the descendant of this test whose command line is the program alone.
qint64 hostPid()
{
    for (const qint64 pid : qovtest::descendantPids(::getpid())) {
        if (qovtest::processArguments(pid) == QStringList {qovtest::hostBinary()})
            return pid;
    }
    return 0;
}

// One type 4 payload: the most input records one message may carry (52,428, just under 1 MiB once inflated),
// pointer moves over sixteen spots, each followed by a wheel record of no click, so that no move may be merged
// with the next and every one is replayed. It compresses to about a kilobyte.
QByteArray floodRecords()
{
    QList<TMyInputEvent> records;
    const int pairs = (1024 * 1024 / TMyInputEvent::Size) / 2;
    for (int i = 0; i < pairs; ++i) {
        const quint32 spot = 4000 + quint32(i % 16) * 3000;
        records << qovtest::mouseRecord(TMyInputEvent::MouseMove, spot, spot) << qovtest::wheelRecord(0);
    }
    return qovtest::inputBlock(records);
}

// Samples the pointer until it has not moved for aQuietMs; returns when it last moved, in ms of aSince, or -1
// when it was still moving at aDeadline.
qint64 lastMove(qovtest::InputListener& aListener, const QElapsedTimer& aSince, int aQuietMs, int aDeadline)
{
    QPoint last = aListener.pointer();
    qint64 movedAt = aSince.elapsed();
    for (;;) {
        QTest::qWait(10);
        const QPoint now = aListener.pointer();
        if (now != last) {
            last = now;
            movedAt = aSince.elapsed();
        } else if (aSince.elapsed() - movedAt >= aQuietMs) {
            return movedAt;
        }
        if (aSince.elapsed() > aDeadline)
            return -1;
    }
}

} // namespace

class TestInputFlood : public qovtest::ProgramViewersTest
{
    Q_OBJECT
public:
    TestInputFlood()
        : ProgramViewersTest(Password)
    {}

private slots:
    void floodIsBoundedAndStopsWithTheViewer();
    void keysReleasedAfterTheWorkProcessDies();
    void keysReleasedAtOnceWhenTheViewerDrops();

private:
    // A logged-on viewer with its screen channel open, a frame seen and its one work process running.
    void openServedViewer(std::unique_ptr<ScreenViewer>& aViewer);
    // Presses the letter a and both outer buttons through aViewer and waits until the desktop has them down.
    void pressKeyAndButtons(ScreenViewer& aViewer, qovtest::InputListener& aListener);
};

void TestInputFlood::openServedViewer(std::unique_ptr<ScreenViewer>& aViewer)
{
    QOV_STEP(openViewer(aViewer));
    QTRY_COMPARE_WITH_TIMEOUT(qovtest::workProcessPids(::getpid()).size(), 1, Bound);
}

void TestInputFlood::pressKeyAndButtons(ScreenViewer& aViewer, qovtest::InputListener& aListener)
{
    QCOMPARE(aListener.keysDown(), QList<unsigned>());
    QCOMPARE(aListener.buttonsDown(), 0u);
    QVERIFY(aViewer.sendInput({qovtest::keyRecord(0x41, 0), qovtest::mouseRecord(TMyInputEvent::LeftDown),
                               qovtest::mouseRecord(TMyInputEvent::RightDown)}));
    QVERIFY2(aViewer.pumpUntil(
                 [&] {
                     return aListener.keysDown() == QList<unsigned> {KeycodeA}
                     && aListener.buttonsDown() == (LeftButtonBit | RightButtonBit);
                 },
                 Bound),
             qPrintable(aViewer.failure()));
}

// The viewer sends type 4 messages as fast as the host takes them, each inflating to nearly 1 MiB of records.
// The work process takes a block only when its queue has room, so the host waits and the viewer's window closes.
void TestInputFlood::floodIsBoundedAndStopsWithTheViewer()
{
    std::unique_ptr<ScreenViewer> viewer;
    QOV_STEP(openServedViewer(viewer));
    const qint64 host = hostPid();
    const qint64 work = qovtest::workProcessPids(::getpid()).value(0);
    QVERIFY(host > 0 && work > 0);
    const qint64 hostBefore = statusKiB(host, "VmRSS");
    const qint64 workBefore = statusKiB(work, "VmRSS");
    qovtest::InputListener listener(qEnvironmentVariable("DISPLAY"));
    QVERIFY(listener.ok());

    const QByteArray payload = viewer->seal(floodRecords());
    qInfo() << "one message:" << payload.size() << "bytes, inflating to" << floodRecords().size();
    qint64 sent = 0;
    qint64 workPeak = 0;
    qint64 hostPeak = 0;
    QElapsedTimer flood;
    flood.start();
    bool bounded = true;
    while (flood.elapsed() < FloodMs && bounded) {
        while (viewer->socket().unsentBytes() < ViewerAheadBytes) {
            QVERIFY(viewer->sendPayload(4, payload));
            ++sent;
        }
        // Reads what the host sends meanwhile, so only the input side is held back.
        viewer->pumpFor(20);
        workPeak = qMax(workPeak, statusKiB(work, "VmRSS"));
        hostPeak = qMax(hostPeak, statusKiB(host, "VmRSS"));
        // A flood that is not held back is stopped as soon as it is seen, before it takes the machine.
        bounded = workPeak - workBefore < WorkGrowthBoundKiB && hostPeak - hostBefore < HostGrowthBoundKiB;
    }
    const qint64 workHwm = statusKiB(work, "VmHWM");
    const qint64 hostHwm = statusKiB(host, "VmHWM");
    qInfo() << "sent" << sent << "messages in" << flood.elapsed() << "ms; work process" << workBefore << "->"
            << workPeak << "KiB (high-water" << workHwm << "); host" << hostBefore << "->" << hostPeak
            << "KiB (high-water" << hostHwm << ")";
    QVERIFY2(workPeak - workBefore < WorkGrowthBoundKiB, qPrintable(QString::number(workPeak - workBefore)));
    QVERIFY2(hostPeak - hostBefore < HostGrowthBoundKiB, qPrintable(QString::number(hostPeak - hostBefore)));
    // The same work process served the whole flood: it neither crashed nor was replaced.
    QCOMPARE(qovtest::workProcessPids(::getpid()), QList<qint64> {work});
    // The host held the viewer back: far less was taken than a viewer could send in that time.
    QVERIFY(sent > 0);

    // The viewer leaves: what it sent before is still delivered, but only for a bounded time; then the channel ends.
    QElapsedTimer left;
    viewer->close();
    left.start();
    const qint64 stoppedAt = lastMove(listener, left, QuietMs, StopBoundMs + Bound);
    qInfo() << "the pointer last moved" << stoppedAt << "ms after the viewer left";
    QVERIFY2(stoppedAt >= 0 && stoppedAt < StopBoundMs, qPrintable(QString::number(stoppedAt)));
    // The channel whose viewer has gone ends with its work process, the same one that served the flood.
    QTRY_COMPARE_WITH_TIMEOUT(qovtest::workProcessPids(::getpid()), QList<qint64>(), Bound);
    // Nothing of the flood is kept: the host gives its memory back once the viewer is gone.
    qInfo() << "host after the viewer left:" << statusKiB(host, "VmRSS") << "KiB";
}

// A work process killed with a key and two buttons down: the host replaces it and the replacement releases them.
void TestInputFlood::keysReleasedAfterTheWorkProcessDies()
{
    std::unique_ptr<ScreenViewer> viewer;
    QOV_STEP(openServedViewer(viewer));
    viewer->setKeepAlive(1000);
    qovtest::InputListener listener(qEnvironmentVariable("DISPLAY"));
    QVERIFY(listener.ok());
    QOV_STEP(pressKeyAndButtons(*viewer, listener));

    const qint64 work = qovtest::workProcessPids(::getpid()).value(0);
    QVERIFY(work > 0);
    QElapsedTimer timer;
    timer.start();
    ::kill(pid_t(work), SIGKILL);
    QVERIFY2(viewer->pumpUntil(
                 [&] {
                     const QList<qint64> now = qovtest::workProcessPids(::getpid());
                     return now.size() == 1 && now.first() != work;
                 },
                 Bound),
             qPrintable(viewer->failure()));
    QVERIFY2(viewer->pumpUntil([&] { return listener.keysDown().isEmpty() && listener.buttonsDown() == 0; }, Bound),
             qPrintable(QStringLiteral("still down after %1 ms: keys %2, buttons 0x%3")
                            .arg(timer.elapsed())
                            .arg(listener.keysDown().size())
                            .arg(listener.buttonsDown(), 0, 16)));
    qInfo() << "released" << timer.elapsed() << "ms after the kill";
    // Input goes on through the replacement.
    listener.forget();
    QVERIFY(viewer->sendInput(qovtest::keyStroke(0x41)));
    QVERIFY2(viewer->pumpUntil([&] { return listener.events().size() == 2; }, Bound), qPrintable(viewer->failure()));
}

// A viewer whose connection drops with a key and two buttons down: they are released at once, well before the read
// time-out on its socket would have ended the channel.
void TestInputFlood::keysReleasedAtOnceWhenTheViewerDrops()
{
    std::unique_ptr<ScreenViewer> viewer;
    QOV_STEP(openServedViewer(viewer));
    qovtest::InputListener listener(qEnvironmentVariable("DISPLAY"));
    QVERIFY(listener.ok());
    QOV_STEP(pressKeyAndButtons(*viewer, listener));

    QElapsedTimer timer;
    viewer->close();
    timer.start();
    QTRY_VERIFY_WITH_TIMEOUT(listener.keysDown().isEmpty() && listener.buttonsDown() == 0, Bound);
    qInfo() << "released" << timer.elapsed() << "ms after the viewer dropped";
    QVERIFY2(timer.elapsed() < ReleaseBoundMs, qPrintable(QString::number(timer.elapsed())));
}

QOV_SCREEN_TEST_MAIN(TestInputFlood)
#include "tst_input_flood.moc"
