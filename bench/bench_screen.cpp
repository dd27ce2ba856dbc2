// The screen channel end to end on a 1920x1080 Xvfb, side by side in one run with Debian's x11vnc read by an RFB
// client of the bench's own (RFC 6143 with the zlib encoding): frames per second and bytes per frame of a 400x300
// region animated at 60 Hz, the latency from a drawing request to the viewer holding the decoded pixels, the CPU of
// the serving processes on a still screen and while animating, and the first full-screen frame's encoding against
// one default-level deflate of the whole frame. Run under tests/support/with-xvfb (see bench/README.md).
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "capture_support.h"
#include "frame_record.h"
#include "idserver_net.h"
#include "idserver_options.h"
#include "idserver_server.h"
#include "image_differ.h"
#include "my_encryption.h"
#include "my_zlib_compressor.h"
#include "road_process.h"
#include "screen_channel_wire.h"
#include "screen_viewer.h"
#include "test_support.h"
#include "viewer_client.h"
#include "work_channel_client.h"
#include "xserver_pixel_buffer.h"

#include <X11/Xlib.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// Away from the middle of the screen, where the program shows its notification panel.
const QRect AnimatedRegion(80, 720, 400, 300);
const QString Password = QStringLiteral("bench-screen-4411");
constexpr int StartTimeoutMs = 20000;
constexpr int WaitMs = 20000;
constexpr int LatencyTrials = 25;
// A still screen between two latency trials, as between a user's actions.
constexpr int LatencyPauseMs = 300;

// The figures of one run, printed side by side at the end.
QMap<QString, double> gFigures;

// The peer a benchmark measures: its first argument, 0 for this system and 1 for x11vnc.
QString peerOf(benchmark::State& aState)
{
    return aState.range(0) == 0 ? QStringLiteral("qov") : QStringLiteral("x11vnc");
}

// A counter of the running benchmark, kept as "peer benchmark counter" for the table.
void note(benchmark::State& aState, const QString& aPeer, const char* aBenchmark, const QString& aName, double aValue)
{
    aState.counters[aName.toStdString()] = aValue;
    gFigures[aPeer + QLatin1Char(' ') + QLatin1String(aBenchmark) + QLatin1Char(' ') + aName] = aValue;
}

// User and system CPU of a process in seconds, all its threads.
double cpuSecondsOf(qint64 aPid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(aPid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = stat.readAll().split(')').last().trimmed().split(' ');
    // After the command name: state is the first field, utime the 12th and stime the 13th.
    return fields.size() > 12 ? double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK))
                              : 0;
}

double cpuSecondsOf(const QList<qint64>& aPids)
{
    double total = 0;
    for (const qint64 pid : aPids)
        total += cpuSecondsOf(pid);
    return total;
}

// A picture like a desktop: a shaded background, windows with title bars, text and icons.
void paintDesktop(Display* aDisplay)
{
    const int screen = DefaultScreen(aDisplay);
    const Window root = RootWindow(aDisplay, screen);
    GC gc = XCreateGC(aDisplay, root, 0, nullptr);
    const int width = DisplayWidth(aDisplay, screen);
    const int height = DisplayHeight(aDisplay, screen);
    for (int y = 0; y < height; y += 4) {
        XSetForeground(aDisplay, gc, 0x203040 + ((y * 60 / height) << 8) + (y * 90 / height));
        XFillRectangle(aDisplay, root, gc, 0, y, unsigned(width), 4);
    }
    for (int w = 0; w < 6; ++w) {
        const QRect frame(80 + w * 270, 60 + w * 130, 820, 560);
        XSetForeground(aDisplay, gc, 0xF0F0F0);
        XFillRectangle(aDisplay, root, gc, frame.x(), frame.y(), unsigned(frame.width()), unsigned(frame.height()));
        XSetForeground(aDisplay, gc, 0x3060A0 + w * 0x101010);
        XFillRectangle(aDisplay, root, gc, frame.x(), frame.y(), unsigned(frame.width()), 28);
        XSetForeground(aDisplay, gc, 0x202020);
        for (int line = 0; line < 36; ++line) {
            const QByteArray text = QByteArray("  window %1, line %2: the quick brown fox jumps over the lazy dog 0123456789")
                                        .replace("%1", QByteArray::number(w))
                                        .replace("%2", QByteArray::number(line));
            XDrawString(aDisplay, root, gc, frame.x() + 8, frame.y() + 48 + line * 14, text.constData(), text.size());
        }
        for (int icon = 0; icon < 8; ++icon) {
            XSetForeground(aDisplay, gc, 0x10A040 * (icon + 1) ^ 0x5533AA * w);
            XFillArc(aDisplay, root, gc, frame.right() - 60, frame.y() + 40 + icon * 60, 40, 40, 0, 360 * 64);
        }
    }
    XFreeGC(aDisplay, gc);
    XSync(aDisplay, False);
}

// Draws a moving colour pattern over the region at 60 Hz on a connection of its own, so every frame differs.
class Animation
{
public:
    explicit Animation(Display* aProbe)
        : fDisplayName(DisplayString(aProbe))
        , fThread([this] { run(); })
    {
    }
    ~Animation()
    {
        fStop = true;
        fThread.join();
    }
    int drawn() const { return fDrawn; }

private:
    void run()
    {
        Display* display = XOpenDisplay(fDisplayName.constData());
        if (!display)
            return;
        const Window root = DefaultRootWindow(display);
        GC gc = XCreateGC(display, root, 0, nullptr);
        auto next = std::chrono::steady_clock::now();
        while (!fStop) {
            const int phase = fDrawn.load();
            for (int band = 0; band < AnimatedRegion.height(); band += 10) {
                XSetForeground(display, gc, ((phase * 5 + band) & 0xFF) << 16 | ((band * 3) & 0xFF) << 8 | (phase & 0xFF));
                XFillRectangle(display, root, gc, AnimatedRegion.x(), AnimatedRegion.y() + band,
                               unsigned(AnimatedRegion.width()), 10);
            }
            XSync(display, False);
            ++fDrawn;
            next += std::chrono::microseconds(1000000 / 60);
            std::this_thread::sleep_until(next);
        }
        XFreeGC(display, gc);
        XCloseDisplay(display);
    }

    const QByteArray fDisplayName;
    std::atomic<bool> fStop{false};
    std::atomic<int> fDrawn{0};
    std::thread fThread;
};

// ---------------------------------------------------------------------------------------------------------------
// The viewer side of the peer: how it waits for pixels and what it counts.
class Viewer
{
public:
    virtual ~Viewer() = default;
    virtual bool pumpUntil(const std::function<bool()>& aDone, int aTimeoutMs) = 0;
    virtual QRgb pixel(const QPoint& aAt) = 0;
    virtual bool equals(const QImage& aReference) = 0;
    virtual int frames() const = 0;
    virtual qint64 bytes() const = 0;
};

// A remote-access server under test, started on the bench's display.
class Peer
{
public:
    virtual ~Peer() = default;
    virtual QString name() const = 0;
    virtual bool start() = 0;
    // Connects a viewer and waits for the whole picture; the milliseconds it took go to aFirstPicture.
    virtual std::unique_ptr<Viewer> connect(qint64& aFirstPicture) = 0;
    // The processes that serve the viewer, for their CPU.
    virtual QList<qint64> servingPids() const = 0;
};

// ---------------------------------------------------------------------------------------------------------------
class QovViewer : public Viewer
{
public:
    explicit QovViewer(std::unique_ptr<qovtest::ScreenViewer> aViewer) : fViewer(std::move(aViewer)) {}
    bool pumpUntil(const std::function<bool()>& aDone, int aTimeoutMs) override { return fViewer->pumpUntil(aDone, aTimeoutMs); }
    QRgb pixel(const QPoint& aAt) override { return fViewer->canvas().image().pixel(aAt); }
    bool equals(const QImage& aReference) override { return fViewer->canvas().equals(aReference); }
    int frames() const override { return fViewer->completeFrames(); }
    qint64 bytes() const override { return fViewer->bytesRead(); }

private:
    std::unique_ptr<qovtest::ScreenViewer> fViewer;
};

// The host service started for a user of its own, in the bench's namespaces (so its work process shares memory
// with the X server, as on a desktop).
class QovPeer : public Peer
{
public:
    ~QovPeer() override
    {
        const qint64 pid = fProcess.processId();
        qovtest::stopProcess(fProcess);
        if (pid > 0)
            qovtest::killTree(pid);
    }
    QString name() const override { return QStringLiteral("qov"); }

    bool start() override
    {
        QDir().mkpath(fEnv.configDir());
        // Registered with an Internet-ID server, as a host on a network is: with none to reach, the host would
        // try to connect every 300 ms, a cost that is not the screen's.
        const quint16 idPort = fIdServer.listen();
        if (idPort == 0)
            return false;
        qovtest::IdHostOptions options = qovtest::idHostOptions(idPort);
        options.password = Password;
        fPort = quint16(options.viewerPort);
        if (!qovtest::writeIdHostOptions(fEnv.configDir() + THostOpt::OptionsFileName, options))
            return false;
        fProcess.setProcessEnvironment(fEnv.environment(qEnvironmentVariable("DISPLAY")));
        fProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        fProcess.setStandardOutputFile(QProcess::nullDevice());
        fProcess.start(qovtest::hostBinary(), QStringList());
        if (!fProcess.waitForStarted(StartTimeoutMs) || !waitForPort(fPort) || !fIdServer.waitForControls(1, WaitMs))
            return false;
        fLogon = qovtest::logOn(fPort, Password);
        return fLogon.ok;
    }

    std::unique_ptr<Viewer> connect(qint64& aFirstPicture) override
    {
        auto viewer = std::make_unique<qovtest::ScreenViewer>(fPort, fLogon);
        // A still screen sends nothing for the viewer to acknowledge: it tells the host now and then that it is there.
        viewer->setKeepAlive(5000);
        if (!viewer->open())
            return nullptr;
        QElapsedTimer timer;
        timer.start();
        Display* display = qovtest::openTestDisplay(qEnvironmentVariable("DISPLAY")).release();
        const QImage root = qovtest::grabRootReference(display);
        qovtest::DisplayCloser()(display);
        if (!viewer->pumpUntilCanvas([&root] { return root; }, WaitMs))
            return nullptr;
        aFirstPicture = timer.elapsed();
        return std::make_unique<QovViewer>(std::move(viewer));
    }

    QList<qint64> servingPids() const override
    {
        return QList<qint64>{fProcess.processId()} + qovtest::workProcessPids(fProcess.processId());
    }

    static bool waitForPort(quint16 aPort)
    {
        const QDeadlineTimer deadline(StartTimeoutMs);
        while (!deadline.hasExpired()) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, aPort);
            if (probe.waitForConnected(200))
                return true;
            QThread::msleep(100);
        }
        return false;
    }

private:
    qovtest::IdServer fIdServer;
    qovtest::IsolatedEnv fEnv;
    QProcess fProcess;
    quint16 fPort = 0;
    qovtest::ViewerLogon fLogon;
};

// ---------------------------------------------------------------------------------------------------------------
// A minimal RFB 3.8 client: no security, 32-bit true colour, the zlib encoding (raw as its fallback), and an
// incremental update request after every update, as viewers ask.
class RfbClient : public Viewer
{
public:
    static constexpr qint32 EncodingRaw = 0;
    static constexpr qint32 EncodingZlib = 6;

    ~RfbClient() override { inflateEnd(&fZlib); }

    bool connectTo(quint16 aPort)
    {
        if (inflateInit(&fZlib) != Z_OK)
            return false;
        fSocket.connectToHost(QHostAddress::LocalHost, aPort);
        QByteArray bytes;
        if (!fSocket.waitForConnected(WaitMs) || !read(12, bytes) || !bytes.startsWith("RFB 003.")
            || !write("RFB 003.008\n"))
            return false;
        // Security types: take None.
        if (!read(1, bytes) || bytes.at(0) == char(0) || !read(uchar(bytes.at(0)), bytes) || !bytes.contains(char(1))
            || !write(QByteArray(1, char(1))) || !read(4, bytes) || qFromBigEndian<quint32>(bytes.constData()) != 0)
            return false;
        // Shared session, then the server's framebuffer size and name.
        if (!write(QByteArray(1, char(1))) || !read(24, bytes))
            return false;
        const int width = qFromBigEndian<quint16>(bytes.constData());
        const int height = qFromBigEndian<quint16>(bytes.constData() + 2);
        const quint32 nameLength = qFromBigEndian<quint32>(bytes.constData() + 20);
        if (!read(nameLength, bytes))
            return false;
        fPicture = QImage(width, height, QImage::Format_RGB32);
        fPicture.fill(Qt::transparent);
        // SetPixelFormat: 32 bits, depth 24, little-endian, true colour, 8 bits each, red at 16, green 8, blue 0.
        QByteArray format(20, '\0');
        format[4] = 32;
        format[5] = 24;
        format[7] = 1;
        qToBigEndian<quint16>(255, format.data() + 8);
        qToBigEndian<quint16>(255, format.data() + 10);
        qToBigEndian<quint16>(255, format.data() + 12);
        format[14] = 16;
        format[15] = 8;
        format[16] = 0;
        QByteArray encodings(4, '\0');
        encodings[0] = 2;
        qToBigEndian<quint16>(2, encodings.data() + 2);
        encodings += word(EncodingZlib) + word(EncodingRaw);
        return write(format) && write(encodings) && requestUpdate(false);
    }

    bool requestUpdate(bool aIncremental)
    {
        QByteArray request(10, '\0');
        request[0] = 3;
        request[1] = aIncremental ? 1 : 0;
        qToBigEndian<quint16>(quint16(fPicture.width()), request.data() + 6);
        qToBigEndian<quint16>(quint16(fPicture.height()), request.data() + 8);
        return write(request);
    }

    bool pumpUntil(const std::function<bool()>& aDone, int aTimeoutMs) override
    {
        const QDeadlineTimer deadline(aTimeoutMs);
        while (!aDone()) {
            if (deadline.hasExpired())
                return false;
            if (fSocket.bytesAvailable() == 0 && !fSocket.waitForReadyRead(5))
                continue;
            if (!readMessage())
                return false;
        }
        return true;
    }

    QRgb pixel(const QPoint& aAt) override { return fPicture.pixel(aAt); }
    bool equals(const QImage& aReference) override { return fPicture == aReference; }
    int frames() const override { return fUpdates; }
    qint64 bytes() const override { return fBytes; }

private:
    static QByteArray word(qint32 aValue)
    {
        QByteArray bytes(4, '\0');
        qToBigEndian<qint32>(aValue, bytes.data());
        return bytes;
    }

    bool write(const QByteArray& aBytes)
    {
        fSocket.write(aBytes);
        return fSocket.waitForBytesWritten(WaitMs) || fSocket.bytesToWrite() == 0;
    }

    bool read(qint64 aCount, QByteArray& aBytes)
    {
        const QDeadlineTimer deadline(WaitMs);
        while (fSocket.bytesAvailable() < aCount) {
            if (deadline.hasExpired() || (!fSocket.waitForReadyRead(50) && fSocket.state() != QAbstractSocket::ConnectedState))
                return false;
        }
        aBytes = fSocket.read(aCount);
        fBytes += aCount;
        return true;
    }

    bool readMessage()
    {
        QByteArray bytes;
        if (!read(1, bytes))
            return false;
        switch (bytes[0]) {
        case 0: // FramebufferUpdate
            return readUpdate();
        case 2: // Bell
            return true;
        case 3: // ServerCutText
            return read(7, bytes) && read(qFromBigEndian<quint32>(bytes.constData() + 3), bytes);
        default:
            return false;
        }
    }

    bool readUpdate()
    {
        QByteArray bytes;
        if (!read(3, bytes))
            return false;
        const int rects = qFromBigEndian<quint16>(bytes.constData() + 1);
        for (int i = 0; i < rects; ++i) {
            if (!read(12, bytes))
                return false;
            const QRect rect(qFromBigEndian<quint16>(bytes.constData()), qFromBigEndian<quint16>(bytes.constData() + 2),
                             qFromBigEndian<quint16>(bytes.constData() + 4), qFromBigEndian<quint16>(bytes.constData() + 6));
            const qint32 encoding = qFromBigEndian<qint32>(bytes.constData() + 8);
            QByteArray pixels;
            if (encoding == EncodingRaw) {
                if (!read(qint64(rect.width()) * rect.height() * 4, pixels))
                    return false;
            } else if (encoding == EncodingZlib) {
                if (!read(4, bytes) || !read(qFromBigEndian<quint32>(bytes.constData()), bytes) || !inflateRect(bytes, rect, pixels))
                    return false;
            } else {
                return false;
            }
            paint(rect, pixels);
        }
        if (rects > 0)
            ++fUpdates;
        return requestUpdate(true);
    }

    // The zlib encoding keeps one stream for the whole connection.
    bool inflateRect(QByteArray& aCompressed, const QRect& aRect, QByteArray& aPixels)
    {
        aPixels.resize(aRect.width() * aRect.height() * 4);
        fZlib.next_in = reinterpret_cast<Bytef*>(aCompressed.data());
        fZlib.avail_in = uInt(aCompressed.size());
        fZlib.next_out = reinterpret_cast<Bytef*>(aPixels.data());
        fZlib.avail_out = uInt(aPixels.size());
        while (fZlib.avail_out > 0) {
            const int result = inflate(&fZlib, Z_SYNC_FLUSH);
            if (result != Z_OK && result != Z_BUF_ERROR)
                return false;
            if (result == Z_BUF_ERROR && fZlib.avail_in == 0)
                break;
        }
        return fZlib.avail_out == 0;
    }

    void paint(const QRect& aRect, const QByteArray& aPixels)
    {
        const auto* from = reinterpret_cast<const quint32*>(aPixels.constData());
        for (int y = 0; y < aRect.height(); ++y) {
            auto* to = reinterpret_cast<quint32*>(fPicture.scanLine(aRect.y() + y)) + aRect.x();
            for (int x = 0; x < aRect.width(); ++x)
                to[x] = 0xFF000000u | (from[y * aRect.width() + x] & 0xFFFFFFu);
        }
    }

    QTcpSocket fSocket;
    QImage fPicture;
    z_stream fZlib{};
    int fUpdates = 0;
    qint64 fBytes = 0;
};

// Debian's x11vnc, as installed, on the bench's display.
class VncPeer : public Peer
{
public:
    ~VncPeer() override { qovtest::stopProcess(fProcess); }
    QString name() const override { return QStringLiteral("x11vnc"); }

    bool start() override
    {
        fPort = qovtest::freeLoopbackPort();
        fProcess.setProcessChannelMode(QProcess::MergedChannels);
        fProcess.setStandardOutputFile(QProcess::nullDevice());
        fProcess.start(QStringLiteral("x11vnc"),
                       {QStringLiteral("-display"), qEnvironmentVariable("DISPLAY"), QStringLiteral("-rfbport"),
                        QString::number(fPort), QStringLiteral("-localhost"), QStringLiteral("-nopw"),
                        QStringLiteral("-forever"), QStringLiteral("-shared"), QStringLiteral("-quiet"),
                        // No cursor in the picture: this system sends none either.
                        QStringLiteral("-nocursor")});
        return fProcess.waitForStarted(StartTimeoutMs) && QovPeer::waitForPort(fPort);
    }

    std::unique_ptr<Viewer> connect(qint64& aFirstPicture) override
    {
        auto client = std::make_unique<RfbClient>();
        QElapsedTimer timer;
        timer.start();
        if (!client->connectTo(fPort)) {
            qWarning("the RFB handshake failed");
            return nullptr;
        }
        Display* display = qovtest::openTestDisplay(qEnvironmentVariable("DISPLAY")).release();
        const QImage root = qovtest::grabRootReference(display);
        qovtest::DisplayCloser()(display);
        RfbClient* raw = client.get();
        if (!client->pumpUntil([raw, &root] { return raw->equals(root); }, WaitMs)) {
            qWarning("the RFB picture never matched the root");
            return nullptr;
        }
        aFirstPicture = timer.elapsed();
        return client;
    }

    QList<qint64> servingPids() const override { return {fProcess.processId()}; }

private:
    QProcess fProcess;
    quint16 fPort = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// The bench's display with a desktop on it, and the peer of the running benchmark with its viewer.
class Stage
{
public:
    static Stage& instance()
    {
        static Stage stage;
        return stage;
    }
    Display* display() const { return fDisplay.get(); }

    // The peer of that name, started and connected once and kept for the following benchmarks of the same peer.
    Viewer* viewerOf(const QString& aPeer, benchmark::State& aState, const char* aBenchmark)
    {
        if (fPeer && fPeer->name() != aPeer) {
            fViewer.reset();
            fPeer.reset();
        }
        if (!fPeer) {
            paintDesktop(display());
            fPeer = aPeer == QLatin1String("qov") ? std::unique_ptr<Peer>(new QovPeer) : std::unique_ptr<Peer>(new VncPeer);
            qint64 firstPicture = 0;
            if (!fPeer->start() || !(fViewer = fPeer->connect(firstPicture))) {
                fPeer.reset();
                return nullptr;
            }
            note(aState, aPeer, aBenchmark, QStringLiteral("first_picture_ms"), double(firstPicture));
        }
        return fViewer.get();
    }
    Peer& peer() { return *fPeer; }
    void end()
    {
        fViewer.reset();
        fPeer.reset();
        fDisplay.reset();
    }

private:
    Stage() : fDisplay(qovtest::openTestDisplay(qEnvironmentVariable("DISPLAY"))) {}

    qovtest::DisplayPtr fDisplay;
    std::unique_ptr<Peer> fPeer;
    std::unique_ptr<Viewer> fViewer;
};

// The viewer of the benchmark's peer; null, with the benchmark skipped, when the peer did not start.
Viewer* viewerFor(benchmark::State& aState, const char* aBenchmark)
{
    Viewer* viewer = Stage::instance().viewerOf(peerOf(aState), aState, aBenchmark);
    if (!viewer)
        aState.SkipWithError("peer did not start");
    return viewer;
}

// Whether a window shown on the display (the program's own notification panel, say) hides part of aRect: a square
// drawn on the root there would never be seen, by any viewer.
bool hiddenByWindow(Display* aDisplay, const QRect& aRect)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(aDisplay, DefaultRootWindow(aDisplay), &root, &parent, &children, &count))
        return false;
    bool hidden = false;
    for (unsigned int i = 0; i < count && !hidden; ++i) {
        XWindowAttributes attributes {};
        if (XGetWindowAttributes(aDisplay, children[i], &attributes) && attributes.map_state == IsViewable)
            hidden = aRect.intersects(QRect(attributes.x, attributes.y, attributes.width + 2 * attributes.border_width,
                                            attributes.height + 2 * attributes.border_width));
    }
    if (children)
        XFree(children);
    return hidden;
}

// Frames per second and bytes per frame that reach the viewer while the region is animated at 60 Hz, and the CPU
// of the serving processes meanwhile.
void animatedRegion(benchmark::State& state)
{
    Stage& stage = Stage::instance();
    Viewer* viewer = viewerFor(state, "animatedRegion");
    if (!viewer)
        return;
    if (hiddenByWindow(stage.display(), AnimatedRegion)) {
        state.SkipWithError("a window hides the animated region");
        return;
    }
    for (auto _ : state) {
        const QList<qint64> pids = stage.peer().servingPids();
        Animation animation(stage.display());
        viewer->pumpUntil([] { return false; }, 1000); // the animation under way
        const int frames = viewer->frames();
        const qint64 bytes = viewer->bytes();
        const double cpu = cpuSecondsOf(pids);
        const int drawn = animation.drawn();
        QElapsedTimer wall;
        wall.start();
        viewer->pumpUntil([] { return false; }, int(state.range(1)) * 1000);
        const double seconds = wall.elapsed() / 1000.0;
        const int got = viewer->frames() - frames;
        note(state, peerOf(state), "animatedRegion", QStringLiteral("frames_per_s"), got / seconds);
        note(state, peerOf(state), "animatedRegion", QStringLiteral("drawn_per_s"), (animation.drawn() - drawn) / seconds);
        note(state, peerOf(state), "animatedRegion", QStringLiteral("kB_per_frame"), got ? (viewer->bytes() - bytes) / 1024.0 / got : 0);
        note(state, peerOf(state), "animatedRegion", QStringLiteral("cpu_pct"), 100.0 * (cpuSecondsOf(pids) - cpu) / seconds);
    }
}

// From a drawing request (a square of a new colour, the screen still before it) to the viewer holding its pixels.
void drawingLatency(benchmark::State& state)
{
    Stage& stage = Stage::instance();
    Viewer* viewer = viewerFor(state, "drawingLatency");
    if (!viewer)
        return;
    for (auto _ : state) {
        QList<double> latencies;
        for (int trial = 0; trial < LatencyTrials; ++trial) {
            viewer->pumpUntil([] { return false; }, LatencyPauseMs);
            QRect square(100 + (trial * 173) % 1600, 100 + (trial * 97) % 800, 32, 32);
            for (int shift = 0; shift < 40 && hiddenByWindow(stage.display(), square); ++shift)
                square.moveTo(100 + (square.x() + 211) % 1600, 100 + (square.y() + 131) % 800);
            const QRgb colour = qRgb(30 + trial * 7, 250 - trial * 5, (trial * 41) % 256);
            QElapsedTimer timer;
            timer.start();
            qovtest::fillRootRect(stage.display(), square, colour);
            if (!viewer->pumpUntil([&] { return viewer->pixel(square.center()) == colour; }, WaitMs)) {
                state.SkipWithError("the square never arrived");
                return;
            }
            latencies.append(timer.nsecsElapsed() / 1e6);
        }
        std::sort(latencies.begin(), latencies.end());
        note(state, peerOf(state), "drawingLatency", QStringLiteral("median_ms"), latencies.at(latencies.size() / 2));
        note(state, peerOf(state), "drawingLatency", QStringLiteral("p90_ms"), latencies.at(latencies.size() * 9 / 10));
    }
}

// The serving processes' CPU while the screen stays still and the viewer stays connected.
void stillScreen(benchmark::State& state)
{
    Stage& stage = Stage::instance();
    Viewer* viewer = viewerFor(state, "stillScreen");
    if (!viewer)
        return;
    for (auto _ : state) {
        viewer->pumpUntil([] { return false; }, 2000); // what the last benchmark left settles
        const QList<qint64> pids = stage.peer().servingPids();
        const double cpu = cpuSecondsOf(pids);
        const double first = cpuSecondsOf(pids.first());
        QElapsedTimer wall;
        wall.start();
        viewer->pumpUntil([] { return false; }, int(state.range(1)) * 1000);
        const double seconds = wall.elapsed() / 1000.0;
        note(state, peerOf(state), "stillScreen", QStringLiteral("cpu_pct"), 100.0 * (cpuSecondsOf(pids) - cpu) / seconds);
        // The first serving process alone: this system's host service (without its work process).
        note(state, peerOf(state), "stillScreen", QStringLiteral("first_process_cpu_pct"),
             100.0 * (cpuSecondsOf(pids.first()) - first) / seconds);
    }
}

// The first full frame of a desktop as the work process makes it (the records of the changed rectangles that a
// first comparison finds, each chunk encrypted) against the naive path: the whole frame as one BMP, deflated at
// zlib's default level in one piece, then encrypted. Both start from the same grabbed image.
void firstFullFrame(benchmark::State& state)
{
    Stage& stage = Stage::instance();
    paintDesktop(stage.display());
    TXServerPixelBuffer buffer;
    if (!buffer.init(stage.display(), DefaultRootWindow(stage.display())) || !buffer.captureRect(buffer.windowRect())
        || !buffer.lastImage()) {
        state.SkipWithError("no grab");
        return;
    }
    const QImage current = buffer.lastImage()->copy();
    const QRect screen = current.rect();
    const quint32 key = TMyEncryption::generateOpenSSLKey();
    QList<double> ours;
    QList<double> naive;
    qint64 ourBytes = 0;
    qint64 naiveBytes = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        QImage previous(current.size(), QImage::Format_RGB32);
        previous.fill(Qt::transparent);
        QList<QRect> rects;
        bool incompatible = false;
        TImageDiffer::compareImages(const_cast<QImage&>(current), previous, screen, 1, 4, rects, incompatible);
        QByteArray records;
        for (const QRect& rect : qAsConst(rects))
            TFrameRecordEncoder::append(records, current, rect.intersected(screen), screen.size());
        QList<QByteArray> chunks;
        TFrameChunker::split(records, chunks);
        ourBytes = 0;
        for (QByteArray& chunk : chunks) {
            TMyEncryption::encryptData(key, chunk);
            ourBytes += chunk.size();
        }
        ours.append(timer.nsecsElapsed() / 1e6);

        timer.restart();
        QByteArray whole;
        TMyZLibCompressor::gzipCompress(TFrameRecordEncoder::bmpOfImagePart(current, screen), whole, -1);
        TMyEncryption::encryptData(key, whole);
        naiveBytes = whole.size();
        naive.append(timer.nsecsElapsed() / 1e6);
    }
    std::sort(ours.begin(), ours.end());
    std::sort(naive.begin(), naive.end());
    const double oursMs = ours.at(ours.size() / 2);
    const double naiveMs = naive.at(naive.size() / 2);
    note(state, QStringLiteral("encode"), "firstFullFrame", QStringLiteral("ours_ms"), oursMs);
    note(state, QStringLiteral("encode"), "firstFullFrame", QStringLiteral("naive_ms"), naiveMs);
    note(state, QStringLiteral("encode"), "firstFullFrame", QStringLiteral("ratio"), oursMs / naiveMs);
    note(state, QStringLiteral("encode"), "firstFullFrame", QStringLiteral("ours_kB"), ourBytes / 1024.0);
    note(state, QStringLiteral("encode"), "firstFullFrame", QStringLiteral("naive_kB"), naiveBytes / 1024.0);
}

// Every figure of this system beside x11vnc's and their ratio, then the encoding figures.
void printTable()
{
    std::printf("\n%-40s %12s %12s %8s\n", "figure", "qov", "x11vnc", "ratio");
    for (auto it = gFigures.cbegin(); it != gFigures.cend(); ++it) {
        if (!it.key().startsWith(QLatin1String("qov ")))
            continue;
        const QString figure = it.key().mid(4);
        const double theirs = gFigures.value(QStringLiteral("x11vnc ") + figure, 0);
        std::printf("%-40s %12.2f %12.2f %8s\n", qPrintable(figure), it.value(), theirs,
                    theirs > 0 ? qPrintable(QString::number(it.value() / theirs, 'f', 2)) : "-");
    }
    for (auto it = gFigures.cbegin(); it != gFigures.cend(); ++it) {
        if (it.key().startsWith(QLatin1String("encode ")))
            std::printf("%-40s %12.2f\n", qPrintable(it.key().mid(7)), it.value());
    }
}

} // namespace

// The first argument picks the peer (0 this system, 1 x11vnc); the second is the measured time in seconds. Each
// peer runs its three benchmarks in a row, on one start and one viewer.
BENCHMARK(animatedRegion)->Args({0, 10})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(drawingLatency)->Args({0, 0})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(stillScreen)->Args({0, 20})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(animatedRegion)->Args({1, 10})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(drawingLatency)->Args({1, 0})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(stillScreen)->Args({1, 20})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(firstFullFrame)->Iterations(15)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Stage::instance().end();
    printTable();
    return 0;
}
