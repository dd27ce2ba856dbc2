// The screen channel end to end on a 1920x1080 Xvfb, side by side in one run with Debian's x11vnc and x0vncserver,
// each read by a viewer that rebuilds the picture (this system's own viewer; an RFB client of the bench's own for the
// others, asking for ZRLE as a desktop viewer does): the first whole picture from the TCP connect, distinct whole
// frames per second of a 400x300 region animated at 60 Hz and the CPU each costs, the latency of a change while the
// screen is busy and after still spells, the CPU of the serving processes and of the X server on a still screen and
// how often their threads wake, their resident memory, updates per second of full-screen noise; and the first
// full-screen frame: the capture thread from its start to that frame, and its encoding against one default-level
// deflate of the whole frame. Run under tests/support/with-xvfb (see bench/README.md).
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QImage>
#include <QMap>
#include <QSet>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "capture_support.h"
#include "frame_record.h"
#include "idserver_net.h"
#include "idserver_options.h"
#include "idserver_server.h"
#include "screen_capture_x11.h"
#include "my_encryption.h"
#include "my_zlib_compressor.h"
#include "process_probe.h"
#include "rfb_client.h"
#include "road_process.h"
#include "screen_channel_wire.h"
#include "screen_viewer.h"
#include "test_support.h"
#include "viewer_client.h"
#include "work_channel_client.h"
#include "xserver_pixel_buffer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

using qovbench::CpuMeter;
using qovbench::GroupProcess;

namespace {

// Away from the middle of the screen, where the program shows its notification panel.
const QRect AnimatedRegion(80, 720, 400, 300);
constexpr int BandHeight = 10;
const QRect WholeScreen(0, 0, 1920, 1080);
// Where the pointer stays, out of the way.
const QPoint PointerAt(1919, 1079);
const QString Password = QStringLiteral("bench-screen-4411");
constexpr int StartTimeoutMs = 20000;
constexpr int WaitMs = 20000;
// A server just started is left alone this long before a viewer connects, as a viewer finds a server running.
constexpr int SettleAfterStartMs = 1500;
constexpr int StillSeconds = 30;
constexpr int AnimatedSeconds = 10;
constexpr int NoiseSeconds = 10;
constexpr int NoiseHz = 30;
constexpr int BusyTrials = 25;
constexpr int StillTrials = 7;
const QList<int> StillSpellsMs {300, 500, 1000, 2000};

enum PeerId { Qov, X11vnc, X0vncserver, PeerCount };
const char* const PeerNames[PeerCount] = {"qov", "x11vnc", "x0vncserver"};

// The figures of one run: peer -> figure -> value, printed side by side at the end.
QMap<QString, QMap<QString, double>> gFigures;
// Lines that say more about one peer (its processes one by one), printed under the table.
QStringList gNotes;

void note(benchmark::State& aState, const QString& aPeer, const QString& aName, double aValue)
{
    aState.counters[aName.toStdString()] = aValue;
    gFigures[aPeer][aName] = aValue;
}

double median(QList<double> aValues)
{
    if (aValues.isEmpty())
        return 0;
    std::sort(aValues.begin(), aValues.end());
    return aValues.at(aValues.size() / 2);
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2)
                                          : QString();
}

// Whether something listens on loopback port aPort in this network namespace (read from the kernel's tables, so
// that no probe connection reaches the server: some count a connection that never authenticates against its
// source).
bool isListening(quint16 aPort)
{
    const QString local = QStringLiteral(":%1 ").arg(aPort, 4, 16, QLatin1Char('0')).toUpper();
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file {QString::fromLatin1(table)};
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (const QByteArray& line : lines) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            // sl, local address, remote address, state (0A: listening)
            if (fields.size() > 3 && (fields[1] + ' ').endsWith(local.toLatin1()) && fields[3] == "0A")
                return true;
        }
    }
    return false;
}

bool waitForListening(quint16 aPort, const GroupProcess& aProcess)
{
    const QDeadlineTimer deadline(StartTimeoutMs);
    while (!deadline.hasExpired() && aProcess.state() == QProcess::Running) {
        if (isListening(aPort))
            return true;
        QThread::msleep(20);
    }
    return false;
}

// The root as the server holds it, as opaque RGB32: one image fetch, rows copied when the visual is the usual
// 24-bit true colour.
QImage grabRoot(Display* aDisplay)
{
    const int screen = DefaultScreen(aDisplay);
    const int width = DisplayWidth(aDisplay, screen);
    const int height = DisplayHeight(aDisplay, screen);
    XImage* image =
        XGetImage(aDisplay, RootWindow(aDisplay, screen), 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!image)
        return QImage();
    if (image->bits_per_pixel != 32 || image->red_mask != 0xFF0000 || image->green_mask != 0xFF00
        || image->blue_mask != 0xFF || image->byte_order != LSBFirst) {
        XDestroyImage(image);
        return qovtest::grabRootReference(aDisplay);
    }
    QImage result(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        const auto* from = reinterpret_cast<const quint32*>(image->data + qint64(y) * image->bytes_per_line);
        auto* to = reinterpret_cast<quint32*>(result.scanLine(y));
        for (int x = 0; x < width; ++x)
            to[x] = 0xFF000000u | from[x];
    }
    XDestroyImage(image);
    return result;
}

// The smallest rectangle that holds every pixel whose colour differs (alpha bytes aside); with aFirstOnly, the
// first such pixel alone. The whole of aOne when the sizes differ.
QRect differences(const QImage& aOne, const QImage& aOther, bool aFirstOnly)
{
    if (aOne.size() != aOther.size() || aOne.depth() != 32 || aOther.depth() != 32)
        return aOne.rect();
    QRect box;
    for (int y = 0; y < aOne.height(); ++y) {
        const auto* one = reinterpret_cast<const quint32*>(aOne.constScanLine(y));
        const auto* other = reinterpret_cast<const quint32*>(aOther.constScanLine(y));
        for (int x = 0; x < aOne.width(); ++x) {
            if ((one[x] ^ other[x]) & 0xFFFFFFu) {
                box |= QRect(x, y, 1, 1);
                if (aFirstOnly)
                    return box;
            }
        }
    }
    return box;
}

bool samePicture(const QImage& aOne, const QImage& aOther)
{
    return differences(aOne, aOther, true).isEmpty();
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
            const QByteArray text =
                QByteArray("  window %1, line %2: the quick brown fox jumps over the lazy dog 0123456789")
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

// The colour of one band of an animation frame: the frame's number in green and blue, the band in red, so that a
// picture tells which frame it shows and whether it shows all of it.
quint32 bandColour(int aFrame, int aBand)
{
    return quint32((aFrame * 5 + aBand * 8) & 0xFF) << 16 | quint32((aFrame >> 8) & 0xFF) << 8 | quint32(aFrame & 0xFF);
}

// The frame (its number's low 16 bits) that the picture shows whole in the animated region; -1 when it shows
// parts of several, or something else.
int heldFrame(const QImage& aPicture)
{
    if (!aPicture.rect().contains(AnimatedRegion))
        return -1;
    const int frame = int(aPicture.pixel(AnimatedRegion.topLeft()) & 0xFFFF);
    for (int y = 0; y < AnimatedRegion.height(); ++y) {
        const quint32 want = bandColour(frame, y / BandHeight);
        const auto* line =
            reinterpret_cast<const quint32*>(aPicture.constScanLine(AnimatedRegion.y() + y)) + AnimatedRegion.x();
        for (int x = 0; x < AnimatedRegion.width(); ++x) {
            if ((line[x] ^ want) & 0xFFFFFFu)
                return -1;
        }
    }
    return frame;
}

// Something drawn on the bench's display at a steady rate on a connection and thread of its own until it ends.
class Painter
{
public:
    Painter(Display* aProbe, int aHz, std::function<void(Display*, int)> aPaint)
        : fDisplayName(DisplayString(aProbe))
        , fHz(aHz)
        , fPaint(std::move(aPaint))
        , fThread([this] { run(); })
    {}
    ~Painter()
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
        auto next = std::chrono::steady_clock::now();
        while (!fStop) {
            fPaint(display, fDrawn + 1);
            XSync(display, False);
            ++fDrawn;
            next += std::chrono::microseconds(1000000 / fHz);
            // A painter that falls behind draws at once rather than catching up in a burst.
            next = std::max(next, std::chrono::steady_clock::now());
            std::this_thread::sleep_until(next);
        }
        XCloseDisplay(display);
    }

    const QByteArray fDisplayName;
    const int fHz;
    const std::function<void(Display*, int)> fPaint;
    std::atomic<bool> fStop {false};
    std::atomic<int> fDrawn {0};
    std::thread fThread;
};

// Frame aFrame of the animated region: bands drawn off screen, then put on the root in one request, so that no
// viewer can see half a frame from the drawing side.
void paintAnimationFrame(Display* aDisplay, int aFrame)
{
    const Window root = DefaultRootWindow(aDisplay);
    static thread_local Pixmap pixmap = 0;
    static thread_local GC gc = nullptr;
    static thread_local Display* owner = nullptr;
    if (owner != aDisplay) {
        owner = aDisplay;
        pixmap = XCreatePixmap(aDisplay, root, unsigned(AnimatedRegion.width()), unsigned(AnimatedRegion.height()),
                               unsigned(DefaultDepth(aDisplay, DefaultScreen(aDisplay))));
        gc = XCreateGC(aDisplay, root, 0, nullptr);
    }
    for (int band = 0; band * BandHeight < AnimatedRegion.height(); ++band) {
        XSetForeground(aDisplay, gc, bandColour(aFrame, band));
        XFillRectangle(aDisplay, pixmap, gc, 0, band * BandHeight, unsigned(AnimatedRegion.width()), BandHeight);
    }
    XCopyArea(aDisplay, pixmap, root, gc, 0, 0, unsigned(AnimatedRegion.width()), unsigned(AnimatedRegion.height()),
              AnimatedRegion.x(), AnimatedRegion.y());
}

// ---------------------------------------------------------------------------------------------------------------
// The viewer side of a peer: what it holds and counts.
class Viewer
{
public:
    virtual ~Viewer() = default;
    // Reads and handles what the server sends until aDone holds (looked at after each message); false when the
    // time ran out or the connection failed.
    virtual bool pumpUntil(const std::function<bool()>& aDone, int aTimeoutMs) = 0;
    virtual const QImage& picture() const = 0;
    // Updates that changed the picture: whole frames of this system, framebuffer updates of RFB.
    virtual int updates() const = 0;
    virtual qint64 bytes() const = 0;
    virtual QString failure() const = 0;
    // Called after every update, its pixels painted.
    void setOnUpdate(std::function<void()> aOnUpdate) { fOnUpdate = std::move(aOnUpdate); }
    // Handles what comes for aMs; false when the connection failed meanwhile.
    bool pumpFor(int aMs)
    {
        pumpUntil([] { return false; }, aMs);
        return failure().isEmpty();
    }

protected:
    std::function<void()> fOnUpdate;
};

class QovViewer : public Viewer
{
public:
    explicit QovViewer(std::unique_ptr<qovtest::ScreenViewer> aViewer)
        : fViewer(std::move(aViewer))
    {}
    bool pumpUntil(const std::function<bool()>& aDone, int aTimeoutMs) override
    {
        return fViewer->pumpUntil(
            [&] {
                if (fViewer->completeFrames() != fSeen) {
                    fSeen = fViewer->completeFrames();
                    if (fOnUpdate)
                        fOnUpdate();
                }
                return aDone();
            },
            aTimeoutMs);
    }
    const QImage& picture() const override { return fViewer->canvas().image(); }
    int updates() const override { return fViewer->completeFrames(); }
    qint64 bytes() const override { return fViewer->bytesRead(); }
    QString failure() const override { return fViewer->failure(); }

private:
    std::unique_ptr<qovtest::ScreenViewer> fViewer;
    int fSeen = 0;
};

class RfbViewer : public Viewer
{
public:
    RfbViewer()
    {
        fClient.setOnUpdate([this] {
            if (fOnUpdate)
                fOnUpdate();
        });
    }
    bool connectTo(quint16 aPort, const QPoint& aPointer) { return fClient.connectTo(aPort, aPointer, WaitMs); }
    bool pumpUntil(const std::function<bool()>& aDone, int aTimeoutMs) override
    {
        return fClient.pumpUntil(aDone, aTimeoutMs);
    }
    const QImage& picture() const override { return fClient.picture(); }
    int updates() const override { return fClient.updates(); }
    qint64 bytes() const override { return fClient.bytesRead(); }
    QString failure() const override { return fClient.failure(); }
    QString encodingsSeen() const { return fClient.encodingsSeen(); }

private:
    qovbench::RfbClient fClient;
};

// A remote-access server under test, started on the bench's display.
class Peer
{
public:
    virtual ~Peer() = default;
    virtual bool start() = 0;
    // A viewer connected as a desktop viewer connects: from the TCP connect up to the point where pictures come.
    virtual std::unique_ptr<Viewer> connect() = 0;
    // The steps of the last connect that took time of their own (milliseconds from its start), for the notes.
    QString connectSteps() const { return fSteps; }
    // Every process that serves the viewer.
    virtual QList<qint64> servingPids() const = 0;
    // What one of them is, for the notes.
    virtual QString roleOf(qint64 aPid) const = 0;

protected:
    QString fSteps;
};

// The host service started for a user of its own, in the bench's namespaces (so its work process shares memory
// with the X server, as on a desktop); its tray and work processes run below it.
class QovPeer : public Peer
{
public:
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
        return fProcess.launch(qovtest::hostBinary(), QStringList(), StartTimeoutMs)
            && waitForListening(fPort, fProcess) && fIdServer.waitForControls(1, WaitMs);
    }

    std::unique_ptr<Viewer> connect() override
    {
        QElapsedTimer clock;
        clock.start();
        const qovtest::ViewerLogon logon = qovtest::logOn(fPort, Password);
        fSteps = QStringLiteral("logged on at %1 ms").arg(clock.elapsed());
        if (!logon.ok) {
            qWarning("logon failed: %s", qPrintable(logon.failure));
            return nullptr;
        }
        auto viewer = std::make_unique<qovtest::ScreenViewer>(fPort, logon);
        // A still screen sends nothing for the viewer to acknowledge: it tells the host now and then that it is
        // there (every 5 s: no still spell of the benchmarks lasts that long without a frame).
        viewer->setKeepAlive(5000);
        if (!viewer->open()) {
            qWarning("the screen channel did not open: %s", qPrintable(viewer->failure()));
            return nullptr;
        }
        fSteps += QStringLiteral(", screen channel open at %1 ms").arg(clock.elapsed());
        return std::make_unique<QovViewer>(std::move(viewer));
    }

    QList<qint64> servingPids() const override
    {
        const qint64 host = fProcess.processId();
        return host > 0 ? QList<qint64> {host} + qovtest::descendantPids(host) : QList<qint64>();
    }

    QString roleOf(qint64 aPid) const override
    {
        const QStringList arguments = qovtest::processArguments(aPid);
        if (arguments.contains(QLatin1String("-tray")))
            return QStringLiteral("tray");
        if (arguments.contains(QLatin1String("-work")))
            return QStringLiteral("work");
        return aPid == fProcess.processId() ? QStringLiteral("host") : qovbench::processName(aPid);
    }

private:
    qovtest::IdServer fIdServer;
    qovtest::IsolatedEnv fEnv;
    GroupProcess fProcess;
    quint16 fPort = 0;
};

// An RFB server as Debian installs it, on the bench's display, read by the bench's RFB client.
class RfbPeer : public Peer
{
public:
    RfbPeer(const QStringList& aPrograms, const QStringList& aArguments)
        : fPrograms(aPrograms)
        , fArguments(aArguments)
    {}

    bool start() override
    {
        QString program;
        for (const QString& name : fPrograms) {
            if (program.isEmpty())
                program = QStandardPaths::findExecutable(name);
        }
        if (program.isEmpty()) {
            qWarning("%s is not installed", qPrintable(fPrograms.join(QLatin1String(" or "))));
            return false;
        }
        fPort = qovtest::freePort();
        QStringList arguments = fArguments;
        arguments.replaceInStrings(QStringLiteral("{display}"), qEnvironmentVariable("DISPLAY"));
        arguments.replaceInStrings(QStringLiteral("{port}"), QString::number(fPort));
        fProcess.setProcessChannelMode(QProcess::MergedChannels);
        fProcess.setStandardOutputFile(QProcess::nullDevice());
        return fProcess.launch(program, arguments, StartTimeoutMs) && waitForListening(fPort, fProcess);
    }

    std::unique_ptr<Viewer> connect() override
    {
        auto viewer = std::make_unique<RfbViewer>();
        if (!viewer->connectTo(fPort, PointerAt)) {
            qWarning("the RFB handshake failed: %s", qPrintable(viewer->failure()));
            return nullptr;
        }
        return viewer;
    }

    QList<qint64> servingPids() const override
    {
        const qint64 server = fProcess.processId();
        return server > 0 ? QList<qint64> {server} + qovtest::descendantPids(server) : QList<qint64>();
    }
    QString roleOf(qint64 aPid) const override { return qovbench::processName(aPid); }

private:
    const QStringList fPrograms;
    const QStringList fArguments;
    GroupProcess fProcess;
    quint16 fPort = 0;
};

std::unique_ptr<Peer> makePeer(int aPeer)
{
    switch (aPeer) {
    case Qov:
        return std::make_unique<QovPeer>();
    case X11vnc:
        // No cursor in the picture: this system sends none either. Everything else is its default.
        return std::make_unique<RfbPeer>(QStringList {QStringLiteral("x11vnc")},
                                         QStringList {QStringLiteral("-display"), QStringLiteral("{display}"),
                                                      QStringLiteral("-rfbport"), QStringLiteral("{port}"),
                                                      QStringLiteral("-localhost"), QStringLiteral("-nopw"),
                                                      QStringLiteral("-forever"), QStringLiteral("-shared"),
                                                      QStringLiteral("-quiet"), QStringLiteral("-nocursor")});
    default:
        // The server program itself rather than its wrapper script; the cursor goes to the client as a shape (it
        // asks for the Cursor pseudo-encoding), not into the picture. Everything else is its default.
        return std::make_unique<RfbPeer>(QStringList {QStringLiteral("X0tigervnc"), QStringLiteral("x0vncserver")},
                                         QStringList {QStringLiteral("-display"), QStringLiteral("{display}"),
                                                      QStringLiteral("-rfbport"), QStringLiteral("{port}"),
                                                      QStringLiteral("-localhost"), QStringLiteral("-SecurityTypes"),
                                                      QStringLiteral("None"), QStringLiteral("-AlwaysShared")});
    }
}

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
    qint64 xServer() const { return fXServer; }
    Peer& peer() { return *fPeer; }

    // The peer, started and connected once and kept for the following benchmarks of the same peer; its first whole
    // picture is noted as it connects. Null when it did not start or connect.
    Viewer* viewerOf(int aPeer, benchmark::State& aState)
    {
        if (fPeer && fPeerId != aPeer)
            endPeer();
        if (!fPeer && !fFailed.contains(aPeer)) {
            paintDesktop(display());
            fPeer = makePeer(aPeer);
            fPeerId = aPeer;
            qint64 firstPicture = 0;
            if (!fPeer->start() || !(QThread::msleep(SettleAfterStartMs), fViewer = connect(firstPicture))) {
                endPeer();
                fFailed.insert(aPeer);
                return nullptr;
            }
            note(aState, QLatin1String(PeerNames[aPeer]), QStringLiteral("first_picture_ms"), double(firstPicture));
        }
        return fViewer.get();
    }

    void endPeer()
    {
        if (auto* rfb = dynamic_cast<RfbViewer*>(fViewer.get()))
            gNotes.append(QStringLiteral("%1: rectangles by encoding %2")
                              .arg(QLatin1String(PeerNames[fPeerId]), rfb->encodingsSeen()));
        fViewer.reset();
        fPeer.reset();
    }

    void end()
    {
        endPeer();
        fDisplay.reset();
    }

private:
    Stage()
        : fDisplay(qovtest::openTestDisplay(qEnvironmentVariable("DISPLAY")))
        , fXServer(qovbench::xServerPid())
    {}

    // From the TCP connect (logon and channel opening included, as a viewer goes through them) to a picture that
    // equals the root at the time of the update that completed it.
    std::unique_ptr<Viewer> connect(qint64& aFirstPicture)
    {
        QElapsedTimer timer;
        timer.start();
        std::unique_ptr<Viewer> viewer = fPeer->connect();
        if (!viewer)
            return nullptr;
        qint64 lastUpdate = -1;
        viewer->setOnUpdate([&] { lastUpdate = timer.elapsed(); });
        qint64 checked = -1;
        const bool whole = viewer->pumpUntil(
            [&] {
                if (lastUpdate == checked)
                    return false;
                checked = lastUpdate;
                return samePicture(viewer->picture(), grabRoot(display()));
            },
            WaitMs);
        viewer->setOnUpdate(nullptr);
        if (!whole) {
            const QRect box = differences(viewer->picture(), grabRoot(display()), false);
            qWarning("the viewer never held the whole picture (%d updates; it differs within %d,%d %dx%d): %s",
                     viewer->updates(), box.x(), box.y(), box.width(), box.height(), qPrintable(viewer->failure()));
            return nullptr;
        }
        aFirstPicture = checked;
        gNotes.append(
            QStringLiteral("%1: %2whole picture at %3 ms after %4 updates")
                .arg(QLatin1String(PeerNames[fPeerId]),
                     fPeer->connectSteps().isEmpty() ? QString() : fPeer->connectSteps() + QStringLiteral(", "))
                .arg(checked)
                .arg(viewer->updates()));
        return viewer;
    }

    qovtest::DisplayPtr fDisplay;
    qint64 fXServer = 0;
    std::unique_ptr<Peer> fPeer;
    int fPeerId = -1;
    QSet<int> fFailed;
    std::unique_ptr<Viewer> fViewer;
};

QString peerOf(benchmark::State& aState)
{
    return QLatin1String(PeerNames[aState.range(0)]);
}

// One measurement on the benchmark's peer and its viewer.
using Measure = void (*)(benchmark::State&, Stage&, Viewer&);

// Runs aMeasure once on the peer of the benchmark's first argument; skipped when that peer did not start or connect.
void onPeer(benchmark::State& aState, Measure aMeasure)
{
    Stage& stage = Stage::instance();
    Viewer* viewer = stage.viewerOf(int(aState.range(0)), aState);
    if (!viewer) {
        aState.SkipWithError("peer did not start or connect");
        return;
    }
    for (auto _ : aState)
        aMeasure(aState, stage, *viewer);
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

// The serving processes' resident memory, summed as figures aPrefix_rss_mb and aPrefix_pss_mb, and process by
// process in the notes (with the CPU shares of aCpu, when given).
void noteResident(benchmark::State& aState, Stage& aStage, const QString& aPrefix, const QString& aWhen,
                  const QMap<qint64, double>& aCpu = {})
{
    qovbench::Resident total;
    QStringList memory;
    QStringList cpu;
    for (const qint64 pid : aStage.peer().servingPids()) {
        const qovbench::Resident resident = qovbench::residentOf(pid);
        total.rssKiB += resident.rssKiB;
        total.pssKiB += resident.pssKiB;
        const QString role = aStage.peer().roleOf(pid);
        memory.append(QStringLiteral("%1 %2 (PSS %3)")
                          .arg(role)
                          .arg(resident.rssKiB / 1024.0, 0, 'f', 1)
                          .arg(resident.pssKiB / 1024.0, 0, 'f', 1));
        if (aCpu.contains(pid))
            cpu.append(QStringLiteral("%1 %2 %").arg(role).arg(aCpu.value(pid), 0, 'f', 2));
    }
    note(aState, peerOf(aState), aPrefix + QStringLiteral("_rss_mb"), total.rssKiB / 1024.0);
    note(aState, peerOf(aState), aPrefix + QStringLiteral("_pss_mb"), total.pssKiB / 1024.0);
    gNotes.append(QStringLiteral("%1, %2: resident MB by process: %3")
                      .arg(peerOf(aState), aWhen, memory.join(QLatin1String(", "))));
    if (!cpu.isEmpty())
        gNotes.append(
            QStringLiteral("%1, still screen: CPU by process: %2").arg(peerOf(aState), cpu.join(QLatin1String(", "))));
}

// The serving processes' CPU while the screen stays still with the viewer connected, the X server's, and the
// serving processes' resident memory at rest.
void stillScreen(benchmark::State& state, Stage& stage, Viewer& viewer)
{
    viewer.pumpFor(3000); // what connecting left settles
    const QList<qint64> pids = stage.peer().servingPids();
    std::vector<CpuMeter> each;
    for (const qint64 pid : pids)
        each.emplace_back(QList<qint64> {pid});
    const CpuMeter serving(pids);
    const CpuMeter xServer({stage.xServer()});
    const qovbench::WakeMeter wakes(pids);
    QElapsedTimer wall;
    wall.start();
    if (!viewer.pumpFor(StillSeconds * 1000)) {
        state.SkipWithError("the connection failed");
        return;
    }
    const double seconds = wall.elapsed() / 1000.0;
    note(state, peerOf(state), QStringLiteral("still_cpu"), 100.0 * serving.secondsSince() / seconds);
    const QList<qovbench::WakeMeter::Thread> woken = wakes.wakesSince();
    note(state, peerOf(state), QStringLiteral("still_wakeups_per_s"), qovbench::WakeMeter::total(woken) / seconds);
    QStringList threads;
    for (const qovbench::WakeMeter::Thread& thread : woken)
        threads.append(QStringLiteral("%1/%2 %3")
                           .arg(stage.peer().roleOf(thread.pid), thread.name)
                           .arg(thread.wakes / seconds, 0, 'f', 2));
    gNotes.append(
        QStringLiteral("%1, still screen: wake-ups per second by thread: %2")
            .arg(peerOf(state), threads.isEmpty() ? QStringLiteral("none") : threads.join(QLatin1String(", "))));
    if (stage.xServer() > 0)
        note(state, peerOf(state), QStringLiteral("still_xvfb"), 100.0 * xServer.secondsSince() / seconds);
    QMap<qint64, double> cpu;
    for (int i = 0; i < pids.size(); ++i)
        cpu.insert(pids[i], 100.0 * each[size_t(i)].secondsSince() / seconds);
    noteResident(state, stage, QStringLiteral("rest"), QStringLiteral("at rest"), cpu);
}

// A square of a colour not seen before drawn after a still spell of aPauseMs (no viewer input meanwhile), and the
// milliseconds until the viewer holds its pixels; -1 when they never came.
double changeLatency(Stage& aStage, Viewer& aViewer, int aPauseMs)
{
    static int trial = 0;
    ++trial;
    Display* display = aStage.display();
    if (aPauseMs > 0 && !aViewer.pumpFor(aPauseMs))
        return -1;
    QRect square(100 + (trial * 173) % 1600, 100 + (trial * 97) % 800, 32, 32);
    for (int shift = 0; shift < 40 && (hiddenByWindow(display, square) || square.intersects(AnimatedRegion)); ++shift)
        square.moveTo(100 + (square.x() + 211) % 1600, 100 + (square.y() + 131) % 800);
    const QRgb colour = qRgb(30 + (trial * 7) % 200, 250 - (trial * 5) % 200, (trial * 41) % 256);
    QElapsedTimer timer;
    timer.start();
    qovtest::fillRootRect(display, square, colour);
    if (!aViewer.pumpUntil([&] { return ((aViewer.picture().pixel(square.center()) ^ colour) & 0xFFFFFFu) == 0; },
                           WaitMs))
        return -1;
    return timer.nsecsElapsed() / 1e6;
}

// The latency of a change after still spells of several lengths, taken in turns so that a drift of the machine's
// load reaches all of them alike.
void latencyAfterStill(benchmark::State& state, Stage& stage, Viewer& viewer)
{
    QMap<int, QList<double>> latencies;
    for (int trial = 0; trial < StillTrials; ++trial) {
        for (const int spell : StillSpellsMs) {
            const double ms = changeLatency(stage, viewer, spell);
            if (ms < 0) {
                state.SkipWithError("the square never arrived");
                return;
            }
            latencies[spell].append(ms);
        }
    }
    for (const int spell : StillSpellsMs)
        note(state, peerOf(state), QStringLiteral("latency_still_%1").arg(spell, 4, 10, QLatin1Char('0')),
             median(latencies[spell]));
}

// The latency of a change drawn as soon as the last one arrived: a screen that keeps changing.
void latencyBusy(benchmark::State& state, Stage& stage, Viewer& viewer)
{
    viewer.pumpFor(500);
    QList<double> latencies;
    for (int trial = 0; trial < BusyTrials; ++trial) {
        const double ms = changeLatency(stage, viewer, 0);
        if (ms < 0) {
            state.SkipWithError("the square never arrived");
            return;
        }
        latencies.append(ms);
    }
    note(state, peerOf(state), QStringLiteral("latency_busy"), median(latencies));
}

// Distinct whole frames per second that reach the viewer while the region is animated at 60 Hz (each frame's
// number is in its pixels; a frame counts once the viewer held all of it), the updates and bytes that carried
// them, and the CPU of the serving processes and of the X server meanwhile.
void animatedRegion(benchmark::State& state, Stage& stage, Viewer& viewer)
{
    if (hiddenByWindow(stage.display(), AnimatedRegion)) {
        state.SkipWithError("a window hides the animated region");
        return;
    }
    QSet<int> held;
    viewer.setOnUpdate([&] {
        const int frame = heldFrame(viewer.picture());
        if (frame >= 0)
            held.insert(frame);
    });
    Painter animation(stage.display(), 60, paintAnimationFrame);
    viewer.pumpFor(1000); // the animation under way
    held.clear();
    const CpuMeter serving(stage.peer().servingPids());
    const CpuMeter xServer({stage.xServer()});
    const int updates = viewer.updates();
    const qint64 bytes = viewer.bytes();
    const int drawn = animation.drawn();
    QElapsedTimer wall;
    wall.start();
    const bool alive = viewer.pumpFor(AnimatedSeconds * 1000);
    const double seconds = wall.elapsed() / 1000.0;
    const double servingSeconds = serving.secondsSince();
    const double xSeconds = xServer.secondsSince();
    viewer.setOnUpdate(nullptr);
    if (!alive) {
        state.SkipWithError("the connection failed");
        return;
    }
    const int frames = held.size();
    const QString peer = peerOf(state);
    note(state, peer, QStringLiteral("anim_fps"), frames / seconds);
    note(state, peer, QStringLiteral("anim_drawn_per_s"), (animation.drawn() - drawn) / seconds);
    note(state, peer, QStringLiteral("anim_updates_per_s"), (viewer.updates() - updates) / seconds);
    note(state, peer, QStringLiteral("anim_kB_per_frame"), frames ? (viewer.bytes() - bytes) / 1024.0 / frames : 0);
    note(state, peer, QStringLiteral("anim_cpu"), 100.0 * servingSeconds / seconds);
    if (stage.xServer() > 0)
        note(state, peer, QStringLiteral("anim_xvfb"), 100.0 * xSeconds / seconds);
    if (frames > 0) {
        note(state, peer, QStringLiteral("anim_cpu_ms_per_frame"), 1000.0 * servingSeconds / frames);
        if (stage.xServer() > 0)
            note(state, peer, QStringLiteral("anim_cpu_xvfb_ms_per_frame"),
                 1000.0 * (servingSeconds + xSeconds) / frames);
    }
}

// Updates per second that reach the viewer while the whole screen is painted with fresh noise 30 times a second.
void fullScreenNoise(benchmark::State& state, Stage& stage, Viewer& viewer)
{
    {
        Painter noise(stage.display(), NoiseHz, [](Display* aDisplay, int aFrame) {
            qovtest::paintRootNoise(aDisplay, WholeScreen, quint32(aFrame) * 2654435761u);
        });
        viewer.pumpFor(2000);
        const int updates = viewer.updates();
        const int drawn = noise.drawn();
        QElapsedTimer wall;
        wall.start();
        const bool alive = viewer.pumpFor(NoiseSeconds * 1000);
        const double seconds = wall.elapsed() / 1000.0;
        if (!alive) {
            state.SkipWithError("the connection failed");
            return;
        }
        note(state, peerOf(state), QStringLiteral("noise_updates_per_s"), (viewer.updates() - updates) / seconds);
        note(state, peerOf(state), QStringLiteral("noise_drawn_per_s"), (noise.drawn() - drawn) / seconds);
    }
    // What was left on the screen settles before the memory is read.
    viewer.pumpFor(2000);
}

// The serving processes' resident memory after the workloads above.
void residentAfterWork(benchmark::State& state, Stage& stage, Viewer&)
{
    noteResident(state, stage, QStringLiteral("work"), QStringLiteral("after the workloads"));
}

// The first full frame of a desktop as the work process makes it, and what it costs against a naive path:
// - the capture thread itself, from its start to its first frame taken (display, shared memory, damage reports, the
//   grab and the encoding), then that frame grouped into chunks and each chunk encrypted as the host does;
// - from one grabbed image, its encoding as the capture's first pass does it (the whole root as one record, its
//   pixels kept as what the viewer has), chunks and encryption, against the naive path: the whole frame as one
//   BMP, deflated at zlib's default level in one piece, then encrypted.
void firstFullFrame(benchmark::State& state)
{
    Stage& stage = Stage::instance();
    stage.endPeer();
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
    // The chunks of aRecords, encrypted one by one; their bytes.
    const auto sealChunks = [key](const QByteArray& aRecords) {
        QList<QByteArray> chunks;
        TFrameChunker::split(aRecords, chunks);
        qint64 bytes = 0;
        for (QByteArray& chunk : chunks) {
            TMyEncryption::encryptData(key, chunk);
            bytes += chunk.size();
        }
        return bytes;
    };
    QList<double> capture;
    QList<double> ours;
    QList<double> naive;
    qint64 ourBytes = 0;
    qint64 naiveBytes = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        {
            TScreenCaptureX11 thread;
            TStopSignal taker;
            QByteArray records;
            thread.start();
            // The frame that counts as ready at the start holds no records.
            while (records.isEmpty() && !thread.isFinished() && timer.elapsed() < WaitMs)
                thread.takeFrames(records, WaitMs, taker);
            if (records.isEmpty()) {
                state.SkipWithError("the capture made no frame");
                return;
            }
            sealChunks(records);
            capture.append(timer.nsecsElapsed() / 1e6);
            thread.requestStop();
            thread.wait();
        }

        timer.restart();
        QImage previous(current.size(), QImage::Format_RGB32);
        QByteArray records;
        TFrameRecordEncoder::append(records, current, screen, screen.size());
        for (int y = 0; y < current.height(); ++y)
            std::memcpy(previous.scanLine(y), current.constScanLine(y), size_t(current.bytesPerLine()));
        ourBytes = sealChunks(records);
        ours.append(timer.nsecsElapsed() / 1e6);

        timer.restart();
        QByteArray whole;
        TMyZLibCompressor::gzipCompress(TFrameRecordEncoder::bmpOfImagePart(current, screen), whole, -1);
        TMyEncryption::encryptData(key, whole);
        naiveBytes = whole.size();
        naive.append(timer.nsecsElapsed() / 1e6);
    }
    const double oursMs = median(ours);
    const double naiveMs = median(naive);
    note(state, QStringLiteral("encode"), QStringLiteral("capture_start_to_sealed_ms"), median(capture));
    note(state, QStringLiteral("encode"), QStringLiteral("ours_ms"), oursMs);
    note(state, QStringLiteral("encode"), QStringLiteral("naive_ms"), naiveMs);
    note(state, QStringLiteral("encode"), QStringLiteral("ratio"), oursMs / naiveMs);
    note(state, QStringLiteral("encode"), QStringLiteral("ours_kB"), ourBytes / 1024.0);
    note(state, QStringLiteral("encode"), QStringLiteral("naive_kB"), naiveBytes / 1024.0);
}

// ---------------------------------------------------------------------------------------------------------------
// One row of the table: a figure of all three, which way is better, and the goal for this system.
struct Row
{
    enum Better { Lower, Higher, Neither };
    enum GoalKind { NoGoal, AtMost, AtMostX0, KeepAtMost, KeepAtLeast };
    const char* key;
    const char* label;
    Better better;
    GoalKind goal;
    double goalValue;
};

// The "keep" goals hold this system's busy-screen figures as they were before the lean screen path.
const Row Rows[] = {
    {"still_cpu", "still screen: CPU of the serving processes, % of a core", Row::Lower, Row::AtMost, 0.5},
    {"still_xvfb", "still screen: Xvfb's CPU, %", Row::Lower, Row::AtMost, 0.2},
    {"still_wakeups_per_s", "still screen: wake-ups per second of the serving processes' threads", Row::Lower,
     Row::NoGoal, 0},
    {"anim_cpu", "400x300 at 60 Hz: CPU of the serving processes, %", Row::Lower, Row::NoGoal, 0},
    {"anim_xvfb", "400x300 at 60 Hz: Xvfb's CPU, %", Row::Lower, Row::NoGoal, 0},
    {"anim_cpu_ms_per_frame", "400x300 at 60 Hz: CPU ms per delivered frame", Row::Lower, Row::AtMostX0, 1},
    {"anim_cpu_xvfb_ms_per_frame", "400x300 at 60 Hz: CPU ms per frame, Xvfb's included", Row::Lower, Row::NoGoal, 0},
    {"anim_fps", "400x300 at 60 Hz: distinct whole frames per second", Row::Higher, Row::KeepAtLeast, 45},
    {"anim_updates_per_s", "400x300 at 60 Hz: updates per second", Row::Neither, Row::NoGoal, 0},
    {"anim_kB_per_frame", "400x300 at 60 Hz: kB on the wire per delivered frame", Row::Lower, Row::NoGoal, 0},
    {"latency_busy", "a change on a busy screen: median ms", Row::Lower, Row::KeepAtMost, 5},
    {"latency_still_0300", "a change after 0.3 s still: median ms", Row::Lower, Row::AtMostX0, 1},
    {"latency_still_0500", "a change after 0.5 s still: median ms", Row::Lower, Row::AtMostX0, 1},
    {"latency_still_1000", "a change after 1 s still: median ms", Row::Lower, Row::AtMostX0, 1},
    {"latency_still_2000", "a change after 2 s still: median ms", Row::Lower, Row::AtMostX0, 1},
    {"first_picture_ms", "first whole picture from the TCP connect, ms", Row::Lower, Row::AtMost, 400},
    {"rest_rss_mb", "resident memory of all serving processes at rest, MB (RSS)", Row::Lower, Row::AtMost, 80},
    {"rest_pss_mb", "  the same, proportional share (PSS), MB", Row::Lower, Row::NoGoal, 0},
    {"work_rss_mb", "resident memory after the workloads, MB (RSS)", Row::Lower, Row::AtMost, 80},
    {"work_pss_mb", "  the same, PSS, MB", Row::Lower, Row::NoGoal, 0},
    {"noise_updates_per_s", "full-screen noise drawn at 30 Hz: updates per second", Row::Higher, Row::KeepAtLeast, 4},
    {"noise_drawn_per_s", "full-screen noise: frames drawn per second", Row::Neither, Row::NoGoal, 0},
};

QString figure(const QString& aPeer, const char* aKey)
{
    const auto peer = gFigures.constFind(aPeer);
    if (peer == gFigures.cend() || !peer->contains(QLatin1String(aKey)))
        return QStringLiteral("n/a");
    const double value = peer->value(QLatin1String(aKey));
    return QString::number(value, 'f', value < 10 ? 2 : (value < 100 ? 1 : 0));
}

// "met" or by how much the goal is missed, from this system's value and the goal's bound.
QString verdict(double aOurs, double aBound, bool aAtMost)
{
    const bool met = aAtMost ? aOurs <= aBound : aOurs >= aBound;
    if (met)
        return QStringLiteral("met");
    const double factor = aAtMost ? aOurs / aBound : aBound / aOurs;
    return QStringLiteral("missed, %1x").arg(factor, 0, 'f', factor < 10 ? 2 : 0);
}

// Every figure of the three side by side as a Markdown table, with the ratio to the better peer and the goal.
void printTable()
{
    std::printf(
        "\n| figure | qov | x11vnc | x0vncserver | qov / best peer | goal | qov |\n|---|--:|--:|--:|--:|---|---|\n");
    for (const Row& row : Rows) {
        const auto& ours = gFigures.value(QStringLiteral("qov"));
        const bool have = ours.contains(QLatin1String(row.key));
        const double value = ours.value(QLatin1String(row.key));
        QList<double> peers;
        for (const char* name : {"x11vnc", "x0vncserver"}) {
            const auto& theirs = gFigures.value(QLatin1String(name));
            if (theirs.contains(QLatin1String(row.key)))
                peers.append(theirs.value(QLatin1String(row.key)));
        }
        QString ratio = QStringLiteral("-");
        if (have && !peers.isEmpty() && row.better != Row::Neither) {
            const double best = row.better == Row::Lower ? *std::min_element(peers.begin(), peers.end())
                                                         : *std::max_element(peers.begin(), peers.end());
            if (best > 0)
                ratio = QString::number(value / best, 'f', 2);
        }
        QString goal;
        QString outcome;
        const auto& x0 = gFigures.value(QStringLiteral("x0vncserver"));
        switch (row.goal) {
        case Row::AtMost:
            goal = QStringLiteral("≤ %1").arg(row.goalValue);
            outcome = have ? verdict(value, row.goalValue, true) : QStringLiteral("n/a");
            break;
        case Row::KeepAtMost:
            goal = QStringLiteral("keep ≤ %1").arg(row.goalValue);
            outcome = have ? verdict(value, row.goalValue, true) : QStringLiteral("n/a");
            break;
        case Row::KeepAtLeast:
            goal = QStringLiteral("keep ≥ %1").arg(row.goalValue);
            outcome = have ? verdict(value, row.goalValue, false) : QStringLiteral("n/a");
            break;
        case Row::AtMostX0:
            goal = QStringLiteral("≤ x0vncserver");
            outcome = have && x0.contains(QLatin1String(row.key))
                ? verdict(value, x0.value(QLatin1String(row.key)), true)
                : QStringLiteral("n/a");
            break;
        case Row::NoGoal:
            break;
        }
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", row.label,
                    qPrintable(figure(QStringLiteral("qov"), row.key)),
                    qPrintable(figure(QStringLiteral("x11vnc"), row.key)),
                    qPrintable(figure(QStringLiteral("x0vncserver"), row.key)), qPrintable(ratio), qPrintable(goal),
                    qPrintable(outcome));
    }
    std::printf("\n");
    for (const QString& line : qAsConst(gNotes))
        std::printf("%s\n", qPrintable(line));
    const auto encode = gFigures.value(QStringLiteral("encode"));
    for (auto it = encode.cbegin(); it != encode.cend(); ++it)
        std::printf("first full frame %s: %.2f\n", qPrintable(it.key()), it.value());
}

} // namespace

int main(int argc, char** argv)
{
    XInitThreads();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Each peer runs its benchmarks in a row, on one start and one viewer: the first argument picks the peer.
    const std::pair<const char*, Measure> benchmarks[] = {
        {"stillScreen", stillScreen},         {"latencyAfterStill", latencyAfterStill},
        {"latencyBusy", latencyBusy},         {"animatedRegion", animatedRegion},
        {"fullScreenNoise", fullScreenNoise}, {"residentAfterWork", residentAfterWork},
    };
    for (int peer = 0; peer < PeerCount; ++peer) {
        for (const auto& [name, measure] : benchmarks)
            benchmark::RegisterBenchmark((std::string(name) + "/" + PeerNames[peer]).c_str(),
                                         [measure = measure](benchmark::State& aState) { onPeer(aState, measure); })
                ->Arg(peer)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("firstFullFrame", firstFullFrame)->Iterations(15)->Unit(benchmark::kMillisecond);
    const QString loadBefore = loadAverage();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Stage::instance().end();
    gNotes.prepend(QStringLiteral("load average before %1, after %2 (%3 cores)")
                       .arg(loadBefore, loadAverage())
                       .arg(QThread::idealThreadCount()));
    printTable();
    return 0;
}
