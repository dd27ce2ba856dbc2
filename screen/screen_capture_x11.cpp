// The X11 capture loop: grab, compare a third of the rows, encode what changed, hand it to the screen stream.
#include <QDebug>
#include <QList>
#include <QMutexLocker>
#include <QPainter>
#include <QScopeGuard>

#include "screen_capture_x11.h"

#include "image_differ.h"

#include <X11/extensions/Xfixes.h>
#include <cstring>

namespace {

constexpr int DiffStep = 4;
constexpr int FrameTakenWaitMs = 500;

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
    fGc = XCreateGC(fDisplay, fRootWindow, 0, nullptr);
    if (!fGc)
        return false;

    debugText(QStringLiteral("XFixes library version %1").arg(XFixesVersion()));
    if (XFixesQueryExtension(fDisplay, &fXFixesEventBase, &fXFixesErrorBase)) {
        fHasXFixes = true;
        XFixesSelectCursorInput(fDisplay, fRootWindow, XFixesDisplayCursorNotifyMask);
    } else {
        debugText(QStringLiteral("X server does not support XFixes"));
    }

    if (!fPixelBuffer.init(fDisplay, fRootWindow)) {
        debugText(QStringLiteral("Failed to initialize pixel buffer"));
        return false;
    }
    initXrandr();
    selectScreen(-1);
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
        fMonitors = XRRGetMonitors(fDisplay, fRootWindow, True, &fMonitorCount);
        XRRSelectInput(fDisplay, fRootWindow, RRScreenChangeNotifyMask);
    }
}

bool TScreenCaptureX11::selectScreen(long /*aIndex*/)
{
    // The whole root is captured, whichever monitor was asked for.
    fSelectedScreen = -1;
    fSelectedArea = fPixelBuffer.windowRect();
    return true;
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
    if (fMonitors) {
        XRRFreeMonitors(fMonitors);
        fMonitors = nullptr;
        fMonitorCount = 0;
    }
    if (fGc) {
        XFreeGC(fDisplay, fGc);
        fGc = nullptr;
    }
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
    int idleCount = 0;
    int phase = 0;
    while (!isInterruptionRequested() && isRunning()) {
        processPendingXEvents();

        if (changed) {
            idleCount = 0;
        } else if (++idleCount > 3) {
            bool woken = fWake.tryAcquire(1, 10);
            if (!woken && idleCount > 5)
                woken = fWake.tryAcquire(1, 100);
            if (!woken && idleCount > 10)
                woken = fWake.tryAcquire(1, 100);
            if (woken)
                idleCount = 0;
        }

        const QRect captureRect = fPixelBuffer.windowRect();
        if (!fPixelBuffer.captureRect(captureRect) || !fPixelBuffer.lastImage()) {
            // Nothing was grabbed: this pass has nothing to compare, and the back-off slows retries.
            changed = false;
            continue;
        }
        const QImage& current = currentImage(captureRect);

        phase = phase + 1 == DiffStep ? 0 : phase + 1;
        bool appended = false;
        if (!sendChanges(current, phase, changed, appended))
            return;
        if (!appended)
            continue;
        releaseOnce(fFrameReady);
        while (!fFrameTaken.tryAcquire(1, FrameTakenWaitMs))
            if (isInterruptionRequested())
                return;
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

bool TScreenCaptureX11::sendChanges(const QImage& aCurrent, int aPhase, bool& aChanged, bool& aAppended)
{
    const QRect captureRect = fPixelBuffer.windowRect();
    QList<QRect> rects;
    bool incompatible = false;
    // The differ takes mutable images but only reads them.
    QImage& current = const_cast<QImage&>(aCurrent);
    aChanged = TImageDiffer::compareImages(current, *fPreviousImage, captureRect, aPhase, DiffStep, rects,
                                           incompatible);
    aAppended = false;
    QMutexLocker locker(&fBufferLock);
    for (const QRect& rect : qAsConst(rects)) {
        const QRect part = rect.intersected(captureRect);
        if (part.isEmpty())
            continue;
        if (!appendFrameRecord(fFrameBuffer, aCurrent, part, captureRect.size()))
            return false;
        // What was sent is what the viewer now has: the same pixels go into the previous image.
        const int bytes = part.width() * 4;
        for (int y = part.top(); y <= part.bottom(); ++y)
            std::memcpy(fPreviousImage->scanLine(y) + part.left() * 4,
                        aCurrent.constScanLine(y) + part.left() * 4, static_cast<size_t>(bytes));
        aAppended = true;
    }
    return true;
}
