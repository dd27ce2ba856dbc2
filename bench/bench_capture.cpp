// Costs of one 1920x1080 capture pass, side by side: the memcmp floor, change detection, the grab of the root and
// of a damaged part on each capture path, and one full-screen frame record against plain zlib of the same bytes.
#include <QBuffer>
#include <QGuiApplication>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "capture_support.h"
#include "frame_record.h"
#include "image_differ.h"
#include "my_zlib_compressor.h"
#include "xserver_pixel_buffer.h"

namespace {

const QSize FullHd(1920, 1080);

// Something like a desktop: a gradient, overlapping windows with title bars, lines of text.
QImage desktopLikeFrame()
{
    QImage image(FullHd, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient background(0, 0, 0, FullHd.height());
    background.setColorAt(0, QColor(30, 60, 110));
    background.setColorAt(1, QColor(90, 140, 190));
    painter.fillRect(image.rect(), background);
    QRandomGenerator random(42);
    for (int i = 0; i < 12; ++i) {
        const QRect window(random.bounded(1400), random.bounded(700), 300 + random.bounded(600),
                           200 + random.bounded(400));
        painter.fillRect(window, QColor(240, 240, 240));
        painter.fillRect(QRect(window.topLeft(), QSize(window.width(), 28)), QColor(60, 90, 160));
        painter.setPen(Qt::white);
        painter.drawText(window.adjusted(8, 4, 0, 0), QStringLiteral("Window %1 - document.txt").arg(i));
        painter.setPen(QColor(20, 20, 20));
        for (int line = 0; line * 18 + 40 < window.height(); ++line)
            painter.drawText(window.left() + 8, window.top() + 48 + line * 18,
                             QStringLiteral("The quick brown fox jumps over the lazy dog %1, 0x%2")
                                 .arg(line)
                                 .arg(random.generate(), 8, 16, QLatin1Char('0')));
    }
    return image;
}

const QImage& frame()
{
    static const QImage image = desktopLikeFrame();
    return image;
}

void memcmpFullFrame(benchmark::State& state)
{
    QImage a = frame().copy();
    QImage b = frame().copy();
    for (auto _ : state)
        benchmark::DoNotOptimize(std::memcmp(a.constBits(), b.constBits(), static_cast<size_t>(a.sizeInBytes())));
    state.SetBytesProcessed(state.iterations() * a.sizeInBytes() * 2);
}

// The rows one differ pass reads: every third row.
void memcmpEveryThirdRow(benchmark::State& state)
{
    QImage a = frame().copy();
    QImage b = frame().copy();
    for (auto _ : state) {
        int sum = 0;
        for (int y = 1; y < a.height(); y += 3)
            sum += std::memcmp(a.constScanLine(y), b.constScanLine(y), static_cast<size_t>(a.bytesPerLine()));
        benchmark::DoNotOptimize(sum);
    }
}

void differ(benchmark::State& state, bool aChangedRegion)
{
    QImage previous = frame().copy();
    QImage current = frame().copy();
    if (aChangedRegion) {
        QPainter painter(&current);
        painter.fillRect(QRect(700, 400, 320, 200), QColor(255, 0, 0));
    }
    int phase = 0;
    for (auto _ : state) {
        QList<QRect> rects;
        bool incompatible = false;
        phase = (phase + 1) % 4;
        benchmark::DoNotOptimize(
            TImageDiffer::compareImages(current, previous, current.rect(), phase, 4, rects, incompatible));
    }
}

void differUnchanged(benchmark::State& state)
{
    differ(state, false);
}

void differOneChangedRegion(benchmark::State& state)
{
    differ(state, true);
}

// The record as the capture makes it: BMP written straight from the frame, zlib at the capture's level.
void frameRecordFullScreen(benchmark::State& state)
{
    const QImage& image = frame();
    qint64 bytes = 0;
    for (auto _ : state) {
        QByteArray buffer;
        if (!TFrameRecordEncoder::append(buffer, image, image.rect(), image.size()))
            state.SkipWithError("record failed");
        bytes = buffer.size();
    }
    state.counters["record_bytes"] = double(bytes);
}

// The naive way: copy, the image library's BMP writer, zlib at its default level.
void frameRecordNaive(benchmark::State& state)
{
    const QImage& image = frame();
    qint64 bytes = 0;
    for (auto _ : state) {
        const QImage part = image.copy(image.rect());
        QByteArray bmp;
        QBuffer device(&bmp);
        device.open(QIODevice::WriteOnly);
        QImageWriter(&device, "BMP").write(part);
        QByteArray payload;
        TMyZLibCompressor::gzipCompress(bmp, payload, -1);
        bytes = payload.size();
    }
    state.counters["record_bytes"] = double(bytes + TFrameRecordHeader::Size);
}

void plainZlibOfBmp(benchmark::State& state, int aLevel)
{
    const QByteArray bmp = TFrameRecordEncoder::bmpOfImagePart(frame(), frame().rect());
    qint64 bytes = 0;
    for (auto _ : state) {
        QByteArray payload;
        TMyZLibCompressor::gzipCompress(bmp, payload, aLevel);
        bytes = payload.size();
    }
    state.counters["zlib_bytes"] = double(bytes);
}

void plainZlibDefault(benchmark::State& state)
{
    plainZlibOfBmp(state, -1);
}

void plainZlibFastest(benchmark::State& state)
{
    plainZlibOfBmp(state, 1);
}

void bmpOnly(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(TFrameRecordEncoder::bmpOfImagePart(frame(), frame().rect()));
}

// The pixel buffer's report of its capture path, kept by the message handler in main.
QStringList g_debugTexts;

// Grabs of the whole root, or of one damaged part (aPart not empty) into the picture of the root.
void captureRoot(benchmark::State& state, const QStringList& aServerArgs, const QString& aPathText,
                 const QRect& aPart = QRect())
{
    qovtest::TestXvfb server(aServerArgs);
    qovtest::DisplayPtr display = server.isRunning() ? qovtest::openTestDisplay(server.display()) : nullptr;
    if (!display) {
        state.SkipWithError("no X server");
        return;
    }
    g_debugTexts.clear();
    TXServerPixelBuffer buffer;
    if (!buffer.init(display.get(), DefaultRootWindow(display.get()))) {
        state.SkipWithError("pixel buffer failed");
        return;
    }
    // The buffer falls back quietly to image fetches; a number for the wrong path would mislead.
    if (!aPathText.isEmpty() && !g_debugTexts.join(QLatin1Char('\n')).contains(aPathText)) {
        state.SkipWithError("capture path not taken");
        return;
    }
    if (!buffer.captureRect(buffer.windowRect()))
        state.SkipWithError("capture failed");
    const QRect grabbed = aPart.isEmpty() ? buffer.windowRect() : aPart;
    for (auto _ : state)
        if (!buffer.captureRect(grabbed))
            state.SkipWithError("capture failed");
}

void captureSharedPixmap(benchmark::State& state)
{
    captureRoot(state, {}, QStringLiteral(" with pixmaps."));
}

void captureImageFetch(benchmark::State& state)
{
    captureRoot(state, {QStringLiteral("-extension"), QStringLiteral("MIT-SHM")}, QString());
}

// The part an animation in a 400x300 window damages each frame.
const QRect DamagedPart(760, 390, 400, 300);

void captureSharedPixmapPart(benchmark::State& state)
{
    captureRoot(state, {}, QStringLiteral(" with pixmaps."), DamagedPart);
}

void captureImageFetchPart(benchmark::State& state)
{
    captureRoot(state, {QStringLiteral("-extension"), QStringLiteral("MIT-SHM")}, QString(), DamagedPart);
}

} // namespace

BENCHMARK(memcmpFullFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(memcmpEveryThirdRow)->Unit(benchmark::kMillisecond);
BENCHMARK(differUnchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(differOneChangedRegion)->Unit(benchmark::kMillisecond);
BENCHMARK(captureSharedPixmap)->Unit(benchmark::kMillisecond);
BENCHMARK(captureImageFetch)->Unit(benchmark::kMillisecond);
BENCHMARK(captureSharedPixmapPart)->Unit(benchmark::kMillisecond);
BENCHMARK(captureImageFetchPart)->Unit(benchmark::kMillisecond);
BENCHMARK(bmpOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(frameRecordFullScreen)->Unit(benchmark::kMillisecond);
BENCHMARK(frameRecordNaive)->Unit(benchmark::kMillisecond);
BENCHMARK(plainZlibDefault)->Unit(benchmark::kMillisecond);
BENCHMARK(plainZlibFastest)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // Text on the synthetic desktop needs fonts, hence a GUI application; no screen is needed for that.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // The pixel buffer reports its capture path on the debug stream; keep the table readable.
    qInstallMessageHandler([](QtMsgType aType, const QMessageLogContext&, const QString& aText) {
        if (aType == QtDebugMsg)
            g_debugTexts.append(aText);
        else
            fprintf(stderr, "%s\n", qPrintable(aText));
    });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
