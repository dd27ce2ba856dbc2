// The X11 capture loop and its pacing: grab, compare a third of the rows, encode what changed, hand it to the
// screen stream; an idle capture backs off until a change or a wake.
#include <QDebug>
#include <QList>
#include <QPainter>
#include <QScopeGuard>

#include "screen_capture_x11.h"

#include "frame_record.h"
#include "image_differ.h"

#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <cstring>

namespace {

// Change detection compares every third row per pass, shifted by a phase that comes round every this many passes.
constexpr int DiffStep = 4;

// The idle back-off: once more passes than afterPasses in a row found no change, the capture waits up to waitMs
// for a wake before its next pass, each step only when the one before brought no wake. So an idle capture waits
// nothing for three passes, then up to 10 ms, from the sixth pass up to 110 ms and from the eleventh up to 210 ms
// per pass; a change, or a wake after a click, brings it back to full speed.
struct TIdleWait
{
    int afterPasses;
    int waitMs;
};
constexpr TIdleWait IdleWaits[] = {{3, 10}, {5, 100}, {10, 100}};

void debugText(const QString& aText)
{
    qDebug().noquote() << aText;
}

} // namespace

TScreenCaptureX11::TScreenCaptureX11(QObject* aParent)
    : TScreenCapture(aParent)
{
}

TScreenCaptureX11::~TScreenCaptureX11()
{
    unInitXlib();
    delete fPreviousImage;
    delete fCurrentImage;
}

Display* TScreenCaptureX11::initScreen(const std::string& aName)
{
    return XOpenDisplay(aName.empty() ? nullptr : aName.c_str());
}

void TScreenCaptureX11::closeScreen(Display* aDisplay)
{
    if (aDisplay)
        XCloseDisplay(aDisplay);
}

bool TScreenCaptureX11::init()
{
    fDisplay = initScreen(std::string());
    if (!fDisplay)
        return false;
    fRootWindow = DefaultRootWindow(fDisplay);
    if (fRootWindow == 2)
        return false;
    XSelectInput(fDisplay, fRootWindow, StructureNotifyMask);

    debugText(QStringLiteral("XFixes library version %1").arg(XFixesVersion()));
    int xfixesEventBase = 0;
    int xfixesErrorBase = 0;
    if (XFixesQueryExtension(fDisplay, &xfixesEventBase, &xfixesErrorBase))
        XFixesSelectCursorInput(fDisplay, fRootWindow, XFixesDisplayCursorNotifyMask);
    else
        debugText(QStringLiteral("X server does not support XFixes"));

    if (!fPixelBuffer.init(fDisplay, fRootWindow)) {
        debugText(QStringLiteral("Failed to initialize pixel buffer"));
        return false;
    }
    initXrandr();
    initBmp();
    return true;
}

void TScreenCaptureX11::initXrandr()
{
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!XRRQueryExtension(fDisplay, &fXRandrEventBase, &errorBase) || !XRRQueryVersion(fDisplay, &major, &minor))
        return;
    if (major > 1 || (major == 1 && minor > 4)) {
        fUseXRandr = true;
        debugText(QStringLiteral("Using XRandR extension v%1.%2").arg(major).arg(minor));
        XRRSelectInput(fDisplay, fRootWindow, RRScreenChangeNotifyMask);
    }
}

void TScreenCaptureX11::initBmp()
{
    delete fPreviousImage;
    delete fCurrentImage;
    const QSize size = fPixelBuffer.windowRect().size();
    fCurrentImage = new QImage(size, QImage::Format_RGB32);
    fPreviousImage = new QImage(size, QImage::Format_RGB32);
    // All bits zero, alpha included, so that every captured pixel (always opaque) differs and the first passes
    // send the whole screen, black areas too. (Filling with a colour would make the pixels opaque black.)
    std::memset(fCurrentImage->bits(), 0, static_cast<size_t>(fCurrentImage->sizeInBytes()));
    std::memset(fPreviousImage->bits(), 0, static_cast<size_t>(fPreviousImage->sizeInBytes()));
}

void TScreenCaptureX11::unInitXlib()
{
    fPixelBuffer.release();
    if (fDisplay) {
        closeScreen(fDisplay);
        fDisplay = nullptr;
    }
}

void TScreenCaptureX11::processPendingXEvents()
{
    const int pending = XPending(fDisplay);
    for (int i = 0; i < pending; ++i) {
        XEvent event;
        XNextEvent(fDisplay, &event);
        if (!handleXEvent(event))
            break;
    }
}

bool TScreenCaptureX11::handleXEvent(const XEvent& aEvent)
{
    if (fUseXRandr && aEvent.type == fXRandrEventBase + RRScreenChangeNotify) {
        debugText(QStringLiteral("handleXEvent: RRScreenChangeNotify"));
        XEvent copy = aEvent;
        XRRUpdateConfiguration(&copy);
    } else if (aEvent.type == ConfigureNotify) {
        debugText(QStringLiteral("handleXEvent: ConfigureNotify %1 %2")
                      .arg(aEvent.xconfigure.serial)
                      .arg(aEvent.xconfigure.window));
    }
    // The capture keeps the size it started with.
    return true;
}

void TScreenCaptureX11::run()
{
    // Whatever ends the loop, the display and what lives on it go with it, on the thread that opened them.
    const auto closeDisplay = qScopeGuard([this] { unInitXlib(); });
    if (!init())
        return;

    bool changed = false;
    int idlePasses = 0;
    int phase = 0;
    while (!isStopRequested()) {
        processPendingXEvents();
        if (changed)
            idlePasses = 0;
        else
            awaitIdle(idlePasses);
        if (isStopRequested())
            return;

        const QRect captureRect = fPixelBuffer.windowRect();
        if (!fPixelBuffer.captureRect(captureRect) || !fPixelBuffer.lastImage()) {
            // Nothing was grabbed: this pass has nothing to compare, and the back-off slows retries.
            changed = false;
            continue;
        }
        const QImage& current = currentImage(captureRect);

        phase = phase + 1 == DiffStep ? 0 : phase + 1;
        QByteArray records;
        if (!encodeChanges(current, phase, changed, records))
            return;
        if (!records.isEmpty() && !handOver(records))
            return;
    }
}

void TScreenCaptureX11::awaitIdle(int& aIdlePasses)
{
    ++aIdlePasses;
    for (const TIdleWait& step : IdleWaits) {
        if (aIdlePasses <= step.afterPasses)
            return;
        if (awaitWake(step.waitMs)) {
            aIdlePasses = 0;
            return;
        }
    }
}

const QImage& TScreenCaptureX11::currentImage(const QRect& aCaptureRect)
{
    // A grab already in the images' own format and size is compared and encoded where it lies; the copy into the
    // current image would cost a full frame's memory traffic on every pass, idle ones included.
    const QImage& grabbed = *fPixelBuffer.lastImage();
    if (grabbed.format() == fPreviousImage->format() && grabbed.size() == fPreviousImage->size())
        return grabbed;
    QPainter painter(fCurrentImage);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(QRect(aCaptureRect.left(), aCaptureRect.top(), aCaptureRect.width(), aCaptureRect.height()),
                      grabbed);
    return *fCurrentImage;
}

bool TScreenCaptureX11::encodeChanges(const QImage& aCurrent, int aPhase, bool& aChanged, QByteArray& aRecords)
{
    const QRect captureRect = fPixelBuffer.windowRect();
    QList<QRect> rects;
    bool incompatible = false;
    // The differ takes mutable images but only reads them.
    QImage& current = const_cast<QImage&>(aCurrent);
    aChanged =
        TImageDiffer::compareImages(current, *fPreviousImage, captureRect, aPhase, DiffStep, rects, incompatible);
    for (const QRect& rect : qAsConst(rects)) {
        const QRect part = rect.intersected(captureRect);
        if (part.isEmpty())
            continue;
        if (!TFrameRecordEncoder::append(aRecords, aCurrent, part, captureRect.size()))
            return false;
        // What was sent is what the viewer now has: the same pixels go into the previous image.
        const int bytes = part.width() * 4;
        for (int y = part.top(); y <= part.bottom(); ++y)
            std::memcpy(fPreviousImage->scanLine(y) + part.left() * 4, aCurrent.constScanLine(y) + part.left() * 4,
                        static_cast<size_t>(bytes));
    }
    return true;
}
