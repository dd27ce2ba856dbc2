// The work process under load, on a private 1920x1080 Xvfb: frames per second and its CPU for a 400x300 region
// animated at 60 Hz, its CPU on a still screen, and the cost of replaying one input record.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app_instance_thread.h"
#include "screen_capture.h"
#include "screen_event_x11.h"
#include "startup_machine.h"
#include "test_support.h"
#include "work_channel_client.h"

#include <X11/Xlib.h>
#include <unistd.h>

namespace {

const QRect AnimatedRegion(760, 390, 400, 300);

// CPU time (user and system, all threads) of a process, in seconds.
double cpuSeconds(qint64 aPid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(aPid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // The fields after the command name, which ends with the last ')': state is field 3, utime 14, stime 15.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// One X server, one user whose settings marker lives (so the work process stays), one work process.
class Bench
{
public:
    static Bench& instance()
    {
        if (!sInstance)
            sInstance.reset(new Bench);
        return *sInstance;
    }
    // Ends the work process, the marker and the server while the application object still exists.
    static void end() { sInstance.reset(); }
    bool ok() const { return fWork && fWork->program().isRunning(); }
    QString display() const { return fServer.display(); }
    qovtest::WorkProcess& work() { return *fWork; }

private:
    Bench()
    {
        if (!fServer.isRunning())
            return;
        fMarker = std::make_unique<TAppInstanceThread>(
            TAppInstanceThread::correctMutexName(TAppInstanceThread::Mutex_QOV_User_Config + fEnv.user()),
            TAppInstanceThread::InstanceValue);
        fMarker->createMarker();
        fMarker->start();
        fWork = std::make_unique<qovtest::WorkProcess>(fEnv, fServer.display());
        if (!fWork->waitReady())
            fWork.reset();
    }

    static std::unique_ptr<Bench> sInstance;
    qovtest::TestXvfb fServer;
    qovtest::IsolatedEnv fEnv;
    std::unique_ptr<TAppInstanceThread> fMarker;
    std::unique_ptr<qovtest::WorkProcess> fWork;
};

std::unique_ptr<Bench> Bench::sInstance;

// Draws moving stripes over the region at 60 Hz on a connection of its own, so every frame differs.
class Animator
{
public:
    explicit Animator(const QString& aDisplay)
        : fThread([this, aDisplay] { run(aDisplay); })
    {
    }
    ~Animator()
    {
        fStop = true;
        fThread.join();
    }
    int framesDrawn() const { return fFrames; }

private:
    void run(const QString& aDisplay)
    {
        Display* display = XOpenDisplay(aDisplay.toLocal8Bit().constData());
        if (!display)
            return;
        const Window root = DefaultRootWindow(display);
        GC gc = XCreateGC(display, root, 0, nullptr);
        auto next = std::chrono::steady_clock::now();
        for (int frame = 0; !fStop; ++frame) {
            for (int stripe = 0; stripe < AnimatedRegion.width(); stripe += 20) {
                const unsigned long colour = ((frame * 7 + stripe) & 0xFF) << 16 | ((frame * 3) & 0xFF) << 8 | (stripe & 0xFF);
                XSetForeground(display, gc, colour);
                XFillRectangle(display, root, gc, AnimatedRegion.x() + (stripe + frame * 4) % AnimatedRegion.width(),
                               AnimatedRegion.y(), 20, static_cast<unsigned>(AnimatedRegion.height()));
            }
            XSync(display, False);
            ++fFrames;
            next += std::chrono::microseconds(1000000 / 60);
            std::this_thread::sleep_until(next);
        }
        XFreeGC(display, gc);
        XCloseDisplay(display);
    }

    std::atomic<bool> fStop{false};
    std::atomic<int> fFrames{0};
    std::thread fThread;
};

// Reads the screen stream for the given time, acknowledging every frame block.
struct StreamFigures
{
    int frameBlocks = 0;
    int idleRecords = 0;
    qint64 bytes = 0;
    bool failed = false;
};

StreamFigures readStream(qovtest::WorkChannelClient& aClient, int aSeconds)
{
    StreamFigures figures;
    const QDeadlineTimer deadline(aSeconds * 1000);
    while (!deadline.hasExpired()) {
        qint32 kind = -1;
        QByteArray block;
        if (!aClient.readScreenRecord(kind, block, 5000)) {
            figures.failed = true;
            break;
        }
        if (kind == 1) {
            ++figures.frameBlocks;
            figures.bytes += block.size();
        } else if (kind == 0) {
            ++figures.idleRecords;
        }
    }
    return figures;
}

// A screen stream whose first picture is across: from here on the stream carries only what changes.
bool openSettledStream(qovtest::WorkChannelClient& aClient, quint32 aNonce)
{
    Bench& bench = Bench::instance();
    if (!aClient.connectTo(bench.work().ipcId()) || !aClient.openScreenStream(aNonce))
        return false;
    for (int i = 0; i < 200; ++i) {
        qint32 kind = -1;
        QByteArray block;
        if (!aClient.readScreenRecord(kind, block, 5000))
            return false;
        if (kind == 0)
            return true;
    }
    return false;
}

// Reads a settled screen stream for the argument's seconds, with the region animated or the screen still, and
// reports the frame blocks that came and the work process's CPU in that time.
void measureStream(benchmark::State& state, quint32 aNonce, bool aAnimated)
{
    Bench& bench = Bench::instance();
    if (!bench.ok()) {
        state.SkipWithError("no work process");
        return;
    }
    qovtest::WorkChannelClient client;
    if (!openSettledStream(client, aNonce)) {
        state.SkipWithError("screen stream failed");
        return;
    }
    const qint64 pid = bench.work().program().pid();
    for (auto _ : state) {
        std::unique_ptr<Animator> animator;
        if (aAnimated)
            animator = std::make_unique<Animator>(bench.display());
        const double cpuBefore = cpuSeconds(pid);
        QElapsedTimer wall;
        wall.start();
        const StreamFigures figures = readStream(client, static_cast<int>(state.range(0)));
        const double seconds = wall.elapsed() / 1000.0;
        if (figures.failed)
            state.SkipWithError("stream ended");
        state.counters["frames_per_s"] = figures.frameBlocks / seconds;
        state.counters["idle_per_s"] = figures.idleRecords / seconds;
        state.counters["work_cpu_pct"] = 100.0 * (cpuSeconds(pid) - cpuBefore) / seconds;
        state.counters["kB_per_s"] = figures.bytes / 1024.0 / seconds;
        if (animator)
            state.counters["drawn_per_s"] = animator->framesDrawn() / seconds;
    }
}

void animatedRegion(benchmark::State& state)
{
    measureStream(state, 1, true);
}

void stillScreen(benchmark::State& state)
{
    measureStream(state, 2, false);
}

// Stands in for the capture thread: runs until stopped and only collects wakes.
class IdleCapture : public TScreenCapture
{
protected:
    void run() override { exec(); }
};

// The injection thread's replay of one record, called on this thread: from the record's arrival at the replay to
// the flush of its X requests (the root query included).
class DirectReplay : public TScreenEventX11
{
public:
    using TScreenEventX11::TScreenEventX11;
    bool open() { return initContext(); }
    void close() { unInitContext(); }
    void replay(TMyInputEvent& aRecord) { processInput(aRecord); }
};

void replayOneRecord(benchmark::State& state)
{
    Bench& bench = Bench::instance();
    const QByteArray saved = qgetenv("DISPLAY");
    qputenv("DISPLAY", bench.display().toLocal8Bit());
    IdleCapture capture;
    TVersion version;
    TMsgManager<TMyMessage> responses;
    TMsgManager<TMyMessage> hosts;
    DirectReplay replay(version, capture, responses, hosts);
    const bool opened = replay.open();
    qputenv("DISPLAY", saved);
    if (!opened) {
        state.SkipWithError("no display");
        return;
    }
    const int kind = static_cast<int>(state.range(0));
    quint32 step = 0;
    for (auto _ : state) {
        TMyInputEvent record;
        switch (kind) {
        case 0: // pointer motion
            record = qovtest::mouseRecord(TMyInputEvent::MouseMove, (step * 997) % 65536, (step * 631) % 65536);
            break;
        case 1: // left button, down and up in turn
            record = qovtest::mouseRecord(step % 2 ? TMyInputEvent::LeftUp : TMyInputEvent::LeftDown);
            break;
        default: // the key a, down and up in turn
            record = qovtest::keyRecord(0x41, step % 2 ? TMyInputEvent::KeyUp : 0);
            break;
        }
        replay.replay(record);
        ++step;
    }
    replay.close();
}

// Through the running thread: from the block's hand-over to the pointer standing where the record put it, as a
// second client asks the server.
void recordToPointer(benchmark::State& state)
{
    Bench& bench = Bench::instance();
    const QByteArray saved = qgetenv("DISPLAY");
    qputenv("DISPLAY", bench.display().toLocal8Bit());
    IdleCapture capture;
    capture.start();
    TVersion version;
    TMsgManager<TMyMessage> responses;
    TMsgManager<TMyMessage> hosts;
    TScreenEventX11 event(version, capture, responses, hosts);
    event.start();
    qovtest::InputListener listener(bench.display());
    quint32 step = 0;
    for (auto _ : state) {
        ++step;
        const quint32 x = (step * 997) % 60000 + 1000;
        const QPoint expected(qRound(x / 65535.0 * 1920), qRound(x / 65535.0 * 1080));
        event.appendInput(qovtest::inputBlock({qovtest::mouseRecord(TMyInputEvent::MouseMove, x, x)}));
        while (listener.pointer() != expected) {
        }
    }
    event.requestStop();
    event.wait();
    capture.quit();
    capture.wait();
    qputenv("DISPLAY", saved);
}

} // namespace

// The argument is the measured time in seconds; an idle process needs the longer window to be seen above noise.
BENCHMARK(animatedRegion)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(stillScreen)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(replayOneRecord)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(recordToPointer)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Bench::end();
    return 0;
}
