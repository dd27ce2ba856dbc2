// The capture thread against real X servers, with and without damage reports: the frame records rebuild the screen
// exactly on every capture path, and a still screen costs no pass and no request where the server reports damage.
#include <QtTest>

#include <QBuffer>
#include <QElapsedTimer>
#include <QImageWriter>
#include <QPainter>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtEndian>

#include "capture_support.h"
#include "frame_record.h"
#include "my_zlib_compressor.h"
#include "screen_capture_x11.h"

namespace {

// Raw 32-bit words, alpha included: a canvas pixel that no record painted never equals a captured one.
bool sameImage(const QImage& aA, const QImage& aB)
{
    if (aA.size() != aB.size() || aA.format() != aB.format())
        return false;
    const int rowBytes = aA.width() * 4;
    for (int y = 0; y < aA.height(); ++y)
        if (memcmp(aA.constScanLine(y), aB.constScanLine(y), static_cast<size_t>(rowBytes)) != 0)
            return false;
    return true;
}

// Plays the screen stream: takes the frame buffer when a frame is ready and paints every record onto a canvas.
class FrameCanvas
{
public:
    explicit FrameCanvas(const QSize& aScreen)
        : fCanvas(aScreen, QImage::Format_RGB32)
    {
        // Transparent black: no captured pixel equals it, so every pixel must have been painted by a record.
        memset(fCanvas.bits(), 0, static_cast<size_t>(fCanvas.sizeInBytes()));
    }

    void pump(TScreenCapture& aCapture, int aWaitMs)
    {
        QByteArray buffer;
        if (!aCapture.takeFrames(buffer, aWaitMs, fStop) || buffer.isEmpty())
            return;
        QString error;
        const QList<qovtest::FrameRecord> records = qovtest::decodeFrameRecords(buffer, error);
        if (!error.isEmpty())
            fErrors.append(error);
        QPainter painter(&fCanvas);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        for (const qovtest::FrameRecord& record : records) {
            if (record.screenWidth != fCanvas.width() || record.screenHeight != fCanvas.height()
                || record.pixelFormat != 4 || !fCanvas.rect().contains(record.rect)
                || record.image.size() != record.rect.size())
                fErrors.append(QStringLiteral("bad record %1,%2 %3x%4").arg(record.rect.x()).arg(record.rect.y())
                                   .arg(record.rect.width()).arg(record.rect.height()));
            painter.drawImage(record.rect.topLeft(), record.image.convertToFormat(QImage::Format_RGB32));
            fRects.append(record.rect);
        }
    }

    // Pumps once and tells whether the canvas now shows exactly what the root shows.
    bool showsRoot(TScreenCapture& aCapture, Display* aDisplay)
    {
        pump(aCapture, 50);
        return sameImage(fCanvas, qovtest::grabRootReference(aDisplay));
    }

    QStringList errors() const { return fErrors; }
    QList<QRect> takeRects() { return std::exchange(fRects, {}); }

private:
    TStopSignal fStop; // the pause of this thread while it waits for a frame
    QImage fCanvas;
    QStringList fErrors;
    QList<QRect> fRects;
};

// Hands over the records of the given passes, one after another, and ends.
class ScriptedCapture : public TScreenCapture
{
public:
    explicit ScriptedCapture(QList<QByteArray> aPasses)
        : fPasses(std::move(aPasses))
    {}
    ~ScriptedCapture() override
    {
        requestStop();
        wait();
    }
    using TScreenCapture::awaitWake;

protected:
    void run() override
    {
        for (QByteArray records : qAsConst(fPasses)) {
            if (!handOver(records))
                return;
        }
    }

private:
    const QList<QByteArray> fPasses;
};

// A started capture thread on the display named by a temporarily set DISPLAY, stopped on every path.
class RunningCapture
{
public:
    explicit RunningCapture(const QString& aDisplay)
        : fSavedDisplay(qgetenv("DISPLAY"))
    {
        qputenv("DISPLAY", aDisplay.toLocal8Bit());
        fCapture.start();
    }
    ~RunningCapture()
    {
        fCapture.requestStop();
        fCapture.wait();
        qputenv("DISPLAY", fSavedDisplay);
    }
    TScreenCaptureX11& capture() { return fCapture; }

private:
    QByteArray fSavedDisplay;
    TScreenCaptureX11 fCapture;
};

// Whether this run's servers report damage (the global row).
bool damageReported()
{
    QFETCH_GLOBAL(bool, damage);
    return damage;
}

// The configuration as this run serves it: on a server without the DAMAGE extension in the second global row.
qovtest::CaptureSetup served(const qovtest::CaptureSetup& aSetup)
{
    return damageReported() ? aSetup : aSetup.withoutDamage();
}

// A started capture on a fresh server of this run's kind with the given screen, and a canvas for its frames.
struct CaptureRig
{
    explicit CaptureRig(const QString& aScreen)
        : server(served(qovtest::CaptureSetup {{}, aScreen, qovtest::CaptureIpc::Shared}))
        , canvas(server.screenSize())
    {
        if (server.error().isEmpty())
            running = std::make_unique<RunningCapture>(server.displayName());
    }
    bool isReady() const { return running != nullptr; }
    TScreenCaptureX11& capture() { return running->capture(); }
    // Pumps frames until the canvas shows the root.
    bool showsRoot()
    {
        return QTest::qWaitFor([&] { return canvas.showsRoot(capture(), server.display()); }, 20000);
    }

    qovtest::CaptureServer server;
    FrameCanvas canvas;
    std::unique_ptr<RunningCapture> running;
};

const QString DamageText = QStringLiteral("^Using X DAMAGE extension v\\d+\\.\\d+$");

} // namespace

class TestScreenCapture : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase_data();
    void frameRecordLayout();
    void reconstruction_data();
    void reconstruction();
    void singlePixel_data();
    void singlePixel();
    void endsAtOnceWithoutDisplay_data();
    void endsAtOnceWithoutDisplay();
    void stopEndsTheWaitForTheStream();
    void stillScreenPasses();
    void redrawingWithoutChangeIsPaced();
    void handOff();
};

void TestScreenCapture::initTestCase_data()
{
    // Every case runs on servers that report damage and again on servers without the extension, where the capture
    // grabs the whole root each pass as it always did.
    QTest::addColumn<bool>("damage");
    QTest::newRow("damage reports") << true;
    QTest::newRow("no DAMAGE") << false;
}

void TestScreenCapture::frameRecordLayout()
{
    QImage image(11, 7, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x * 20, y * 30, (x * y) % 256));
    const QRect part(QPoint(3, 2), QPoint(7, 4)); // 5 wide: rows need padding
    QByteArray buffer("kept");
    QVERIFY(TFrameRecordEncoder::append(buffer, image, part, QSize(1920, 1080)));
    QVERIFY(TFrameRecordEncoder::append(buffer, image, QRect(10, 6, 1, 1), QSize(1920, 1080)));
    QVERIFY(buffer.startsWith("kept"));
    const QByteArray records = buffer.mid(4);

    const auto* h = reinterpret_cast<const uchar*>(records.constData());
    const qint32 length = qFromLittleEndian<qint32>(h + 4);
    QCOMPARE(records.left(4), QByteArray(4, '\0'));
    QCOMPARE(qFromLittleEndian<qint32>(h + 8), 3);
    QCOMPARE(qFromLittleEndian<qint32>(h + 12), 2);
    QCOMPARE(qFromLittleEndian<qint32>(h + 16), 7);
    QCOMPARE(qFromLittleEndian<qint32>(h + 20), 4);
    QCOMPARE(qFromLittleEndian<quint16>(h + 24), quint16(1920));
    QCOMPARE(qFromLittleEndian<quint16>(h + 26), quint16(1080));
    QCOMPARE(records.mid(28, 4), QByteArray(4, '\0'));
    QCOMPARE(int(h[32]), 4);
    QCOMPARE(int(h[33]), 4);
    QCOMPARE(records.mid(34, 2), QByteArray(2, '\0'));

    // The payload is one zlib stream (RFC 1950 header) of exactly the BMP the image library writes for that part.
    const QByteArray payload = records.mid(36, length);
    QCOMPARE(uchar(payload.at(0)) & 0x0f, 8);
    QCOMPARE(((uchar(payload.at(0)) << 8) | uchar(payload.at(1))) % 31, 0);
    QByteArray bmp;
    QVERIFY(TMyZLibCompressor::gzipDecompress(payload, bmp));
    QByteArray reference;
    {
        QBuffer device(&reference);
        device.open(QIODevice::WriteOnly);
        QImageWriter writer(&device, "BMP");
        QVERIFY(writer.write(image.copy(part)));
    }
    QCOMPARE(bmp, reference);

    QString error;
    const QList<qovtest::FrameRecord> decoded = qovtest::decodeFrameRecords(records, error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(decoded.size(), 2);
    QCOMPARE(decoded.at(0).image.convertToFormat(QImage::Format_RGB32), image.copy(part));
    QCOMPARE(decoded.at(1).rect, QRect(10, 6, 1, 1));
    QCOMPARE(decoded.at(1).image.pixel(0, 0), image.pixel(10, 6));
}

void TestScreenCapture::reconstruction_data()
{
    using qovtest::CaptureIpc;
    QTest::addColumn<qovtest::CaptureSetup>("setup");
    QTest::addColumn<QStringList>("expectedTexts");

    const QString randr = QStringLiteral("^Using XRandR extension v1\\.\\d+$");
    const QString pixmaps = QStringLiteral("^Using X shared memory extension v\\d+\\.\\d+ with pixmaps\\.$");
    const QString notShared = QStringLiteral("^Not using shared memory\\.");
    const QString screen = QStringLiteral("803x601x24");
    QTest::newRow("shared pixmap") << qovtest::CaptureSetup{{}, screen, CaptureIpc::Shared}
                                   << QStringList{pixmaps, randr};
    QTest::newRow("no MIT-SHM") << qovtest::CaptureSetup{{QStringLiteral("-extension"), QStringLiteral("MIT-SHM")},
                                                         screen, CaptureIpc::Shared}
                                << QStringList{randr};
    QTest::newRow("attach refused") << qovtest::CaptureSetup{{}, screen, CaptureIpc::Apart}
                                    << QStringList{notShared, randr};
    QTest::newRow("foreign segment, smaller") << qovtest::CaptureSetup{{}, screen, CaptureIpc::ForeignSmall}
                                              << QStringList{notShared, randr};
    QTest::newRow("foreign segment, larger") << qovtest::CaptureSetup{{}, screen, CaptureIpc::ForeignLarge}
                                             << QStringList{notShared, randr};
    QTest::newRow("depth 16") << qovtest::CaptureSetup{{}, QStringLiteral("799x600x16"), CaptureIpc::Shared}
                              << QStringList{pixmaps, randr};
}

void TestScreenCapture::reconstruction()
{
    QFETCH(qovtest::CaptureSetup, setup);
    QFETCH(QStringList, expectedTexts);

    qovtest::CaptureServer server(served(setup));
    QVERIFY2(server.error().isEmpty(), qPrintable(server.error()));
    Display* dpy = server.display();
    const QSize size = server.screenSize();
    FrameCanvas canvas(size);
    // Black, in the first picture too: a pixel the viewer does not have yet must go however it compares.
    qovtest::fillRootRect(dpy, QRect(QPoint(0, 0), size), qRgb(0, 0, 0));
    qovtest::fillRootRect(dpy, QRect(20, 20, 200, 100), qRgb(200, 200, 200));

    qovtest::DebugTextCollector collector;
    RunningCapture running(server.displayName());
    TScreenCaptureX11& capture = running.capture();

    // A still screen: the first passes bring the whole of it across, the last row and column included.
    QTRY_VERIFY_WITH_TIMEOUT(canvas.showsRoot(capture, dpy), 20000);
    QVERIFY2(canvas.errors().isEmpty(), qPrintable(canvas.errors().join('\n')));
    const QStringList texts = collector.texts();
    for (const QString& pattern : expectedTexts)
        QVERIFY2(!texts.filter(QRegularExpression(pattern)).isEmpty(),
                 qPrintable(pattern + QStringLiteral(" not in: ") + texts.join('|')));
    QVERIFY(texts.filter(QStringLiteral("does not support XFixes")).isEmpty());
    QCOMPARE(!texts.filter(QRegularExpression(DamageText)).isEmpty(), damageReported());
    QCOMPARE(qovtest::unmarkedSharedSegmentsOfThisProcess(), 0);
    QVERIFY(capture.isRunning());
    // Shapes and single pixels at the edges and corners, then more on top of them.
    const int w = size.width();
    const int h = size.height();
    const QList<QRect> shapes{QRect(0, 0, 1, 1),       QRect(w - 1, 0, 1, 1),  QRect(0, h - 1, 1, 1),
                              QRect(w - 1, h - 1, 1, 1), QRect(5, h - 1, 70, 1), QRect(w - 1, 9, 1, 40),
                              QRect(w - 3, h - 2, 3, 2), QRect(w / 2, h / 2, 1, 1), QRect(100, 50, 300, 200),
                              QRect(w - 30, 0, 30, h)};
    const QList<QRgb> colors{qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(10, 20, 250)};
    for (const QRgb color : colors) {
        for (const QRect& shape : shapes)
            qovtest::fillRootRect(dpy, shape, color);
        QTRY_VERIFY_WITH_TIMEOUT(canvas.showsRoot(capture, dpy), 20000);
    }
    // Most of the screen at once (grabbed as the whole root), then a window over part of it and drawing inside the
    // window.
    qovtest::fillRootRect(dpy, QRect(0, 0, w, h * 3 / 4), qRgb(90, 30, 160));
    QTRY_VERIFY_WITH_TIMEOUT(canvas.showsRoot(capture, dpy), 20000);
    const unsigned long window = qovtest::createShownWindow(dpy, QRect(w / 4, h / 4, w / 3, h / 3), qRgb(5, 90, 90));
    QTRY_VERIFY_WITH_TIMEOUT(canvas.showsRoot(capture, dpy), 20000);
    qovtest::fillWindowRect(dpy, window, QRect(3, 4, 17, 9), qRgb(250, 250, 0));
    QTRY_VERIFY_WITH_TIMEOUT(canvas.showsRoot(capture, dpy), 20000);
    QVERIFY2(canvas.errors().isEmpty(), qPrintable(canvas.errors().join('\n')));

    // A still screen gives no more records, pass after pass; an idle capture takes each wake at once.
    canvas.takeRects();
    for (int pass = 0; pass < 6; ++pass) {
        capture.wake();
        QTRY_VERIFY_WITH_TIMEOUT(!capture.isWakePending(), 5000);
        canvas.pump(capture, 0);
    }
    QCOMPARE(canvas.takeRects(), QList<QRect>());
    if (setup.hasForeignSegment()) {
        // Nothing of the screen went into the other process's segment, and the server no longer holds it.
        const qovtest::ForeignSegmentState foreign = server.foreignSegment();
        QVERIFY(foreign.serverTouched);
        QCOMPARE(foreign.attachments, 1);
        QVERIFY(foreign.intact);
    }
}

void TestScreenCapture::singlePixel_data()
{
    QTest::addColumn<QPoint>("pixel");
    const QSize screen(640, 479);
    QTest::newRow("middle") << QPoint(320, 240);
    QTest::newRow("top left") << QPoint(0, 0);
    QTest::newRow("last column") << QPoint(screen.width() - 1, 100);
    QTest::newRow("bottom row") << QPoint(200, screen.height() - 1);
    QTest::newRow("bottom right corner") << QPoint(screen.width() - 1, screen.height() - 1);
}

void TestScreenCapture::singlePixel()
{
    QFETCH(QPoint, pixel);
    CaptureRig rig(QStringLiteral("640x479x24"));
    QVERIFY2(rig.isReady(), qPrintable(rig.server.error()));
    QVERIFY(rig.showsRoot());
    rig.canvas.takeRects();

    qovtest::fillRootRect(rig.server.display(), QRect(pixel, QSize(1, 1)), qRgb(1, 2, 3));
    QVERIFY(rig.showsRoot());
    const QList<QRect> rects = rig.canvas.takeRects();
    QCOMPARE(rects.size(), 1);
    QVERIFY(rects.first().contains(pixel));
    QVERIFY(rects.first().width() <= 3);
    QVERIFY(rects.first().height() <= 2);
    QVERIFY(rig.canvas.errors().isEmpty());
}

void TestScreenCapture::endsAtOnceWithoutDisplay_data()
{
    // Names that reach no server whatever else runs on the machine (a display number that was free a moment ago
    // may belong to another server by now).
    QTest::addColumn<QString>("display");
    QTest::newRow("none") << QString();
    QTest::newRow("no display number") << QStringLiteral("nodisplay");
}

void TestScreenCapture::endsAtOnceWithoutDisplay()
{
    QFETCH(QString, display);
    RunningCapture running(display);
    QVERIFY(running.capture().wait(10000));
    // The frame that counts as ready at the start holds no records.
    TStopSignal stop;
    QByteArray records("left over");
    QVERIFY(running.capture().takeFrames(records, 0, stop));
    QVERIFY(records.isEmpty());
    QVERIFY(!running.capture().takeFrames(records, 0, stop));
}

void TestScreenCapture::stopEndsTheWaitForTheStream()
{
    CaptureRig rig(QStringLiteral("320x200x24"));
    QVERIFY2(rig.isReady(), qPrintable(rig.server.error()));
    TScreenCaptureX11& capture = rig.capture();
    // Nobody takes the frames: changes keep coming, and after its one pass ahead the capture waits for the stream.
    int shade = 0;
    QTRY_VERIFY_WITH_TIMEOUT(
        (qovtest::fillRootRect(rig.server.display(), QRect(10, 10, 50, 20), qRgb(++shade % 256, 40, 40)),
         capture.isWaitingForStream()),
        10000);
    capture.requestStop();
    QVERIFY(capture.wait(5000));
    // What it appended stays for the stream to take.
    TStopSignal stop;
    QByteArray records;
    QVERIFY(capture.takeFrames(records, 0, stop));
    QVERIFY(!records.isEmpty());
}

// With damage reports a still screen costs nothing: no pass and no X request until the screen is drawn on or a
// wake comes, and a stop ends that wait at once. Without them the capture keeps looking, as it always did.
void TestScreenCapture::stillScreenPasses()
{
    CaptureRig rig(QStringLiteral("640x480x24"));
    QVERIFY2(rig.isReady(), qPrintable(rig.server.error()));
    Display* dpy = rig.server.display();
    FrameCanvas& canvas = rig.canvas;
    TScreenCaptureX11& capture = rig.capture();
    QVERIFY(rig.showsRoot());
    QVERIFY(capture.passCount() > 0);

    if (!damageReported()) {
        const quint64 passes = capture.passCount();
        QTRY_VERIFY_WITH_TIMEOUT((canvas.pump(capture, 0), capture.passCount() > passes + 2), 10000);
        return;
    }
    // Longer than three turns of the whole idle back-off: a capture that kept looking would have passed.
    constexpr int StillWindowMs = 800;
    // The passes of the change just sent may still be under way (their frames taken as they come); after them the
    // capture waits.
    quint64 passes = 0;
    auto settled = [&] {
        canvas.pump(capture, 0);
        passes = capture.passCount();
        QTest::qWait(StillWindowMs);
        return capture.passCount() == passes && !capture.isWaitingForStream();
    };
    QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);
    const unsigned long serial = capture.lastRequestSerial();
    QVERIFY(serial > 0);
    QTest::qWait(StillWindowMs);
    QCOMPARE(capture.passCount(), passes);
    QCOMPARE(capture.lastRequestSerial(), serial);

    // A wake makes one pass, which has nothing damaged to grab.
    capture.wake();
    QTRY_COMPARE_WITH_TIMEOUT(capture.passCount(), passes + 1, 5000);
    QTest::qWait(StillWindowMs);
    QCOMPARE(capture.passCount(), passes + 1);
    QCOMPARE(capture.lastRequestSerial(), serial);

    // Drawing is reported, grabbed and sent, the last row and column included; then the capture waits again.
    canvas.takeRects();
    qovtest::fillRootRect(dpy, QRect(600, 479, 40, 1), qRgb(250, 0, 0));
    qovtest::fillRootRect(dpy, QRect(639, 300, 1, 20), qRgb(0, 250, 0));
    QVERIFY(rig.showsRoot());
    QVERIFY(capture.passCount() > passes + 1);
    QVERIFY(!canvas.takeRects().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);
    const unsigned long laterSerial = capture.lastRequestSerial();
    QTest::qWait(StillWindowMs);
    QCOMPARE(capture.lastRequestSerial(), laterSerial);

    // The stop ends the wait for damage at once.
    capture.requestStop();
    QVERIFY(capture.wait(5000));
    QCOMPARE(capture.lastRequestSerial(), 0ul);
}

// A screen drawn again and again with the same pixels (damage without change) is looked at no more often than the
// idle back-off allows, and nothing is sent: once ten passes found nothing, each pass waits 210 ms first.
void TestScreenCapture::redrawingWithoutChangeIsPaced()
{
    CaptureRig rig(QStringLiteral("320x200x24"));
    QVERIFY2(rig.isReady(), qPrintable(rig.server.error()));
    Display* dpy = rig.server.display();
    TScreenCaptureX11& capture = rig.capture();
    const QRect drawn(40, 40, 100, 60);
    qovtest::fillRootRect(dpy, drawn, qRgb(10, 120, 230));
    QVERIFY(rig.showsRoot());
    rig.canvas.takeRects();

    // Redraws until the back-off has come to its longest wait (more than ten passes without a change), then for
    // two seconds more. A pause in the drawing as long as the whole back-off (this thread held up on a loaded
    // machine) counts as a still spell, after which the capture may look at once again: each one allows the
    // back-off's passes once more.
    constexpr int BackOffPasses = 12;
    QElapsedTimer sinceDraw;
    int stills = 0;
    auto redraw = [&] {
        if (sinceDraw.isValid() && sinceDraw.elapsed() >= 200)
            ++stills;
        qovtest::fillRootRect(dpy, drawn, qRgb(10, 120, 230));
        sinceDraw.start();
        rig.canvas.pump(capture, 2);
    };
    const quint64 start = capture.passCount();
    QElapsedTimer drawing;
    drawing.start();
    while (capture.passCount() < start + BackOffPasses && drawing.elapsed() < 30000)
        redraw();
    QVERIFY(capture.passCount() >= start + BackOffPasses);
    const quint64 before = capture.passCount();
    stills = 0;
    drawing.restart();
    while (drawing.elapsed() < 2000)
        redraw();
    const qint64 elapsed = drawing.elapsed();
    // One more for the pass that was under way when the count was taken.
    const quint64 allowed = quint64(elapsed / 210) + 2 + quint64(stills) * BackOffPasses;
    QVERIFY2(capture.passCount() - before <= allowed,
             qPrintable(QStringLiteral("%1 passes in %2 ms, %3 allowed")
                            .arg(capture.passCount() - before)
                            .arg(elapsed)
                            .arg(allowed)));
    QCOMPARE(rig.canvas.takeRects(), QList<QRect>());
}

// The hand-off alone, with a capture that hands over given passes: the capture runs one pass ahead of the stream
// and then waits for it, the stream takes several passes at once, each side's wait ends at once on what it waits
// for or on its stop, and wakes do not add up.
void TestScreenCapture::handOff()
{
    ScriptedCapture capture({"a", "b", "c"});
    TStopSignal stop;
    QByteArray records("left over");
    QVERIFY(capture.takeFrames(records, 0, stop)); // the frame that counts as ready at the start
    QVERIFY(records.isEmpty());
    QVERIFY(!capture.takeFrames(records, 0, stop));

    capture.start();
    QTRY_VERIFY_WITH_TIMEOUT(capture.isWaitingForStream(), 10000);
    QVERIFY(capture.takeFrames(records, 0, stop));
    QCOMPARE(records, QByteArray("ab"));
    QElapsedTimer timer;
    timer.start();
    QVERIFY(capture.takeFrames(records, 60000, stop));
    QCOMPARE(records, QByteArray("c"));
    QVERIFY2(timer.elapsed() < 30000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(capture.wait(10000));

    // Nothing more comes: the stream's wait ends at its stop.
    bool taken = true;
    std::unique_ptr<QThread> stream(QThread::create([&] {
        QByteArray none;
        taken = capture.takeFrames(none, 60000, stop);
    }));
    stream->start();
    stop.request();
    QVERIFY(stream->wait(10000));
    QVERIFY(!taken);

    // The capture's wait for the stream ends at its stop; what it appended stays.
    ScriptedCapture waiting({"d", "e"});
    waiting.start();
    QTRY_VERIFY_WITH_TIMEOUT(waiting.isWaitingForStream(), 10000);
    waiting.requestStop();
    QVERIFY(waiting.wait(10000));
    TStopSignal otherStop;
    QVERIFY(waiting.takeFrames(records, 0, otherStop));
    QCOMPARE(records, QByteArray("de"));

    // One wake is pending at the start; wakes do not add up.
    ScriptedCapture woken({});
    QVERIFY(woken.isWakePending());
    QVERIFY(woken.awaitWake(0));
    QVERIFY(!woken.awaitWake(0));
    woken.wake();
    woken.wake();
    QVERIFY(woken.isWakePending());
    QVERIFY(woken.awaitWake(0));
    QVERIFY(!woken.isWakePending());
    QVERIFY(!woken.awaitWake(0));
}

QTEST_MAIN(TestScreenCapture)
#include "tst_screen_capture.moc"
