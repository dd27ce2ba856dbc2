// The pixel buffer on every capture path of a real X server, the pixel fix-ups, and the X error trap.
#include <QtTest>

#include <QRegularExpression>
#include <QThread>

#include <atomic>

#include "capture_support.h"
#include "x_error_trap.h"
#include "xserver_pixel_buffer.h"

#include <X11/Xutil.h>

namespace {

// Shapes on the root that reach every edge and corner.
void drawEdgesAndCorners(Display* aDisplay, const QSize& aSize, QRgb aColor)
{
    const int w = aSize.width();
    const int h = aSize.height();
    for (const QRect& r : {QRect(0, 0, 1, 1), QRect(w - 1, 0, 1, 1), QRect(0, h - 1, 1, 1), QRect(w - 1, h - 1, 1, 1),
                           QRect(10, h - 1, 40, 1), QRect(w - 1, 20, 1, 30), QRect(w / 3, h / 3, 57, 31)})
        qovtest::fillRootRect(aDisplay, r, aColor);
}

// The colours of an image as opaque RGB32: the top byte of 32-bit pixels is padding that the server fills as it
// likes, and no part of the picture.
QImage asRgb32(const QImage& aImage)
{
    QImage image = aImage.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] |= 0xff000000u;
    }
    return image;
}

bool matchesAny(const QStringList& aTexts, const QString& aPattern)
{
    const QRegularExpression re(aPattern);
    for (const QString& text : aTexts)
        if (re.match(text).hasMatch())
            return true;
    return false;
}

} // namespace

class TestPixelBuffer : public QObject
{
    Q_OBJECT
private slots:
    void capturePath_data();
    void capturePath();
    void failedFetchLeavesNoImage();
    void msbFirstPixels_data();
    void msbFirstPixels();
    void fixUpTouchesOnlyItsPart_data();
    void fixUpTouchesOnlyItsPart();
    void trapCatchesAndRestores();
    void trapsNeverOverlap();
};

void TestPixelBuffer::capturePath_data()
{
    using qovtest::CaptureIpc;
    QTest::addColumn<qovtest::CaptureSetup>("setup");
    QTest::addColumn<QStringList>("expectedTexts");
    QTest::addColumn<QStringList>("absentTexts");
    QTest::addColumn<int>("segments");

    const QStringList shared{QStringLiteral("^Using X shared memory segment \\d+$"),
                             QStringLiteral("^Using X shared memory extension v\\d+\\.\\d+ with pixmaps\\.$")};
    const QStringList notShared{QStringLiteral("^Not using shared memory\\. Performance may be degraded\\.$")};
    const QStringList noSharedUse{QStringLiteral("^Using X shared memory")};
    const QStringList noMitShm{QStringLiteral("-extension"), QStringLiteral("MIT-SHM")};
    const QString screen = QStringLiteral("803x601x24");

    QTest::newRow("shared pixmap") << qovtest::CaptureSetup{{}, screen, CaptureIpc::Shared} << shared
                                   << QStringList{QStringLiteral("Not using"), QStringLiteral("without")} << 1;
    QTest::newRow("no MIT-SHM") << qovtest::CaptureSetup{noMitShm, screen, CaptureIpc::Shared} << QStringList()
                                << QStringList{QStringLiteral("shared memory")} << 0;
    QTest::newRow("attach refused") << qovtest::CaptureSetup{{}, screen, CaptureIpc::Apart} << notShared
                                    << noSharedUse << 0;
    // The server attaches another process's segment that carries the client's id: too small for the image, or
    // large enough to take the captures. Either way shared memory must not be used.
    QTest::newRow("foreign segment, smaller") << qovtest::CaptureSetup{{}, screen, CaptureIpc::ForeignSmall}
                                              << notShared << noSharedUse << 0;
    QTest::newRow("foreign segment, larger") << qovtest::CaptureSetup{{}, screen, CaptureIpc::ForeignLarge}
                                             << notShared << noSharedUse << 0;
    QTest::newRow("depth 16") << qovtest::CaptureSetup{{}, QStringLiteral("800x600x16"), CaptureIpc::Shared} << shared
                              << QStringList{QStringLiteral("Not using")} << 1;
}

void TestPixelBuffer::capturePath()
{
    QFETCH(qovtest::CaptureSetup, setup);
    QFETCH(QStringList, expectedTexts);
    QFETCH(QStringList, absentTexts);
    QFETCH(int, segments);

    qovtest::CaptureServer server(setup);
    QVERIFY2(server.error().isEmpty(), qPrintable(server.error()));
    Display* dpy = server.display();
    const Window root = DefaultRootWindow(dpy);
    const QSize size = server.screenSize();
    drawEdgesAndCorners(dpy, size, qRgb(250, 10, 120));

    {
        qovtest::DebugTextCollector collector;
        TXServerPixelBuffer buffer;
        QVERIFY(buffer.init(dpy, root));
        QCOMPARE(buffer.windowRect(), QRect(QPoint(0, 0), size));
        const QStringList texts = collector.texts();
        for (const QString& pattern : expectedTexts)
            QVERIFY2(matchesAny(texts, pattern), qPrintable(pattern + QStringLiteral(" not in: ") + texts.join('|')));
        for (const QString& pattern : absentTexts)
            QVERIFY2(!matchesAny(texts, pattern), qPrintable(pattern + QStringLiteral(" in: ") + texts.join('|')));
        // The segment stays only while attached, and is already marked for removal.
        QCOMPARE(qovtest::sharedSegmentsOfThisProcess(), segments);
        QCOMPARE(qovtest::unmarkedSharedSegmentsOfThisProcess(), 0);
        if (setup.hasForeignSegment()) {
            // The server did attach the foreign segment, has let go of it again, and wrote nothing into it.
            const qovtest::ForeignSegmentState state = server.foreignSegment();
            QVERIFY(state.serverTouched);
            QCOMPARE(state.attachments, 1);
            QVERIFY(state.intact);
        }

        for (int round = 0; round < 2; ++round) {
            QVERIFY(buffer.captureRect(buffer.windowRect()));
            QImage* image = buffer.lastImage();
            QVERIFY(image);
            QCOMPARE(image->size(), size);
            QCOMPARE(asRgb32(*image), qovtest::grabRootReference(dpy));
            // A second capture must show what changed since the first, on every path.
            drawEdgesAndCorners(dpy, size, qRgb(20, 200, 40));
        }

        // Parts grabbed: they show what is there now, the rest of the picture what the last grab saw (here the
        // green of the round before, not the blue now drawn there), the last row and column included.
        QVERIFY(buffer.captureRect(buffer.windowRect()));
        const QImage before = qovtest::grabRootReference(dpy);
        const QList<QRect> grabbed {QRect(0, 0, 1, 1), QRect(size.width() - 1, 20, 1, 30),
                                    QRect(10, size.height() - 1, 40, 1), QRect(5, 7, 90, 33)};
        drawEdgesAndCorners(dpy, size, qRgb(30, 60, 250));
        qovtest::fillRootRect(dpy, QRect(0, 0, 200, 60), qRgb(30, 60, 250));
        const QImage after = qovtest::grabRootReference(dpy);
        QImage expected = before;
        for (const QRect& part : grabbed)
            for (int y = part.top(); y <= part.bottom(); ++y)
                for (int x = part.left(); x <= part.right(); ++x)
                    expected.setPixel(x, y, after.pixel(x, y));
        QVERIFY(expected != after);
        QVERIFY(buffer.captureRects(grabbed.toVector()));
        QVERIFY(buffer.lastImage());
        QCOMPARE(buffer.lastImage()->size(), size);
        QCOMPARE(asRgb32(*buffer.lastImage()), expected);
        QVERIFY(buffer.captureRect(buffer.windowRect()));
        QCOMPARE(asRgb32(*buffer.lastImage()), after);
        buffer.release();
        QVERIFY(!buffer.lastImage());
        QCOMPARE(qovtest::sharedSegmentsOfThisProcess(), 0);
        if (setup.hasForeignSegment())
            QVERIFY(server.foreignSegment().intact);
    }
}

void TestPixelBuffer::failedFetchLeavesNoImage()
{
    qovtest::CaptureServer server(qovtest::CaptureSetup{{QStringLiteral("-extension"), QStringLiteral("MIT-SHM")},
                                                        QStringLiteral("640x480x24"), qovtest::CaptureIpc::Shared});
    QVERIFY2(server.error().isEmpty(), qPrintable(server.error()));
    Display* dpy = server.display();
    TXServerPixelBuffer buffer;
    QVERIFY(buffer.init(dpy, DefaultRootWindow(dpy)));
    QVERIFY(buffer.captureRect(buffer.windowRect()));
    XErrorTrap trap(dpy);
    // A rectangle reaching past the root cannot be fetched.
    QVERIFY(!buffer.captureRect(QRect(0, 0, 641, 480)));
    QCOMPARE(trap.lastErrorAndDisable(), int(BadMatch));
    QVERIFY(!buffer.lastImage());
    QVERIFY(buffer.captureRect(buffer.windowRect()));
    QVERIFY(buffer.lastImage());
}

void TestPixelBuffer::msbFirstPixels_data()
{
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("bitsPerPixel");
    QTest::addColumn<QByteArray>("pixelBytes"); // one pixel as the server sends it, most significant byte first
    QTest::addColumn<quint32>("expected");      // as RGB32; 0 means the image is refused

    QTest::newRow("depth 24 in 32 bits") << 24 << 32 << QByteArray::fromHex("00123456") << 0xff123456u;
    QTest::newRow("depth 32") << 32 << 32 << QByteArray::fromHex("00abcdef") << 0xffabcdefu;
    // 0xf81f: full red and full blue in 5-6-5.
    QTest::newRow("depth 16") << 16 << 16 << QByteArray::fromHex("f81f") << 0xffff00ffu;
    QTest::newRow("depth 15 refused") << 15 << 16 << QByteArray::fromHex("7c00") << 0u;
    QTest::newRow("depth 8 refused") << 8 << 8 << QByteArray::fromHex("05") << 0u;
}

void TestPixelBuffer::msbFirstPixels()
{
    QFETCH(int, depth);
    QFETCH(int, bitsPerPixel);
    QFETCH(QByteArray, pixelBytes);
    QFETCH(quint32, expected);

    qovtest::DisplayPtr display = qovtest::openTestDisplay(QString::fromLocal8Bit(qgetenv("DISPLAY")));
    QVERIFY(display);
    const int width = 5;
    const int height = 3;
    const int bytesPerLine = width * bitsPerPixel / 8 + 4; // padded rows: the padding must stay untouched
    auto* data = static_cast<char*>(malloc(static_cast<size_t>(bytesPerLine) * height));
    memset(data, 0x5a, static_cast<size_t>(bytesPerLine) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            memcpy(data + y * bytesPerLine + x * pixelBytes.size(), pixelBytes.constData(),
                   static_cast<size_t>(pixelBytes.size()));
    XImage* ximage = XCreateImage(display.get(), DefaultVisual(display.get(), 0), static_cast<unsigned>(depth),
                                  ZPixmap, 0, data, width, height, 8, bytesPerLine);
    QVERIFY(ximage);
    ximage->bits_per_pixel = bitsPerPixel;
    ximage->byte_order = MSBFirst;

    TXServerPixelBuffer buffer;
    std::unique_ptr<QImage> image(buffer.takeQImageFromXImage(ximage));
    if (expected == 0) {
        QVERIFY(!image);
    } else {
        QVERIFY(image);
        const QImage rgb = asRgb32(*image);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                QCOMPARE(rgb.pixel(x, y), QRgb(expected));
        for (int y = 0; y < height; ++y)
            for (int i = width * bitsPerPixel / 8; i < bytesPerLine; ++i)
                QCOMPARE(uchar(data[y * bytesPerLine + i]), uchar(0x5a));
    }
    image.reset();
    XDestroyImage(ximage);
}

void TestPixelBuffer::fixUpTouchesOnlyItsPart_data()
{
    QTest::addColumn<int>("bitsPerPixel");
    QTest::addColumn<int>("byteOrder");
    QTest::addColumn<QRect>("part");

    const QRect inside(1, 1, 3, 2);
    QTest::newRow("32 bits, most significant first") << 32 << int(MSBFirst) << inside;
    QTest::newRow("16 bits, most significant first") << 16 << int(MSBFirst) << inside;
    QTest::newRow("part reaching past the image") << 32 << int(MSBFirst) << QRect(4, 2, 10, 10);
    QTest::newRow("least significant first: nothing to do") << 32 << int(LSBFirst) << inside;
}

// Grabs of parts fix up those parts only: a pixel fixed up twice, or one left out, would show wrong colours.
void TestPixelBuffer::fixUpTouchesOnlyItsPart()
{
    QFETCH(int, bitsPerPixel);
    QFETCH(int, byteOrder);
    QFETCH(QRect, part);

    const int width = 6;
    const int height = 4;
    const int pixelBytes = bitsPerPixel / 8;
    const int bytesPerLine = width * pixelBytes + 4;
    QByteArray data(bytesPerLine * height, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + 1);
    const QByteArray original = data;
    XImage image {};
    image.width = width;
    image.height = height;
    image.bits_per_pixel = bitsPerPixel;
    image.bytes_per_line = bytesPerLine;
    image.byte_order = byteOrder;
    image.data = data.data();

    TXServerPixelBuffer::fixUpPixels(&image, part);
    const QRect swapped = byteOrder == MSBFirst ? part.intersected(QRect(0, 0, width, height)) : QRect();
    for (int y = 0; y < height; ++y) {
        for (int i = 0; i < bytesPerLine; ++i) {
            const int x = i / pixelBytes;
            const bool inPart = x < width && swapped.contains(x, y);
            const int from =
                inPart ? y * bytesPerLine + x * pixelBytes + (pixelBytes - 1 - i % pixelBytes) : y * bytesPerLine + i;
            QCOMPARE(data.at(y * bytesPerLine + i), original.at(from));
        }
    }
}

void TestPixelBuffer::trapCatchesAndRestores()
{
    qovtest::DisplayPtr display = qovtest::openTestDisplay(QString::fromLocal8Bit(qgetenv("DISPLAY")));
    QVERIFY(display);
    Display* dpy = display.get();
    auto ownHandler = [](Display*, XErrorEvent*) { return 0; };
    XErrorHandler before = XSetErrorHandler(ownHandler);
    {
        XErrorTrap trap(dpy);
        QVERIFY(g_xserver_error_trap_enabled);
        QVERIFY(!XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, 30000, 5, AllPlanes, ZPixmap));
        QCOMPARE(trap.lastErrorAndDisable(), int(BadMatch));
        QVERIFY(!g_xserver_error_trap_enabled);
        // Disabling twice changes nothing.
        QCOMPARE(trap.lastErrorAndDisable(), int(BadMatch));
    }
    {
        XErrorTrap trap(dpy);
        XSync(dpy, False);
        QCOMPARE(trap.lastErrorAndDisable(), 0);
    }
    {
        // The destructor disables a trap that is still armed.
        XErrorTrap trap(dpy);
    }
    QVERIFY(!g_xserver_error_trap_enabled);
    QVERIFY(XSetErrorHandler(before) == ownHandler);
}

void TestPixelBuffer::trapsNeverOverlap()
{
    // Two threads, each on its own display, take traps again and again; one provokes an error under each of its
    // traps, the other never does. Neither may see the other's trap active or the other's error.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> wrongCodes{0};
    const QString name = QString::fromLocal8Bit(qgetenv("DISPLAY"));
    auto worker = [&](bool provoke) {
        qovtest::DisplayPtr display = qovtest::openTestDisplay(name);
        if (!display) {
            ++wrongCodes;
            return;
        }
        Display* dpy = display.get();
        for (int i = 0; i < 300; ++i) {
            XErrorTrap trap(dpy);
            if (++inside != 1)
                ++overlaps;
            if (provoke)
                XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, 30000, 1, AllPlanes, ZPixmap);
            else
                XSync(dpy, False);
            --inside;
            if (trap.lastErrorAndDisable() != (provoke ? int(BadMatch) : 0))
                ++wrongCodes;
        }
    };
    std::unique_ptr<QThread> first(QThread::create(worker, true));
    std::unique_ptr<QThread> second(QThread::create(worker, false));
    first->start();
    second->start();
    QVERIFY(first->wait(60000));
    QVERIFY(second->wait(60000));
    QCOMPARE(overlaps.load(), 0);
    QCOMPARE(wrongCodes.load(), 0);
}

QTEST_GUILESS_MAIN(TestPixelBuffer)
#include "tst_pixel_buffer.moc"
