// The X11 capture loop and its pacing: grab what changed, compare a third of its rows, encode what changed, hand
// it to the screen stream; an idle capture waits for damage or backs off until a change or a wake.
#include <QDebug>
#include <QElapsedTimer>
#include <QList>
#include <QMutexLocker>
#include <QPainter>
#include <QScopeGuard>

#include "screen_capture_x11.h"

#include "frame_record.h"
#include "image_differ.h"
#include "x_error_trap.h"

#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <cerrno>
#include <cstring>
#include <poll.h>

namespace {

// Change detection compares every third row per pass, shifted by a phase that comes round every this many passes.
constexpr int DiffStep = 4;

// The idle back-off: once more passes than afterPasses in a row found no change, the capture waits up to waitMs
// for a wake before its next pass, each step only when the one before brought no wake. So an idle capture waits
// nothing for three passes, then up to 10 ms, from the sixth pass up to 110 ms and from the eleventh up to 210 ms
// per pass; a change, or a wake after a click, brings it back to full speed. Damage reports do not cut these
// waits short: a screen that is drawn again and again without changing is looked at no more often than this.
struct TIdleWait
{
    int afterPasses;
    int waitMs;
};
constexpr TIdleWait IdleWaits[] = {{3, 10}, {5, 100}, {10, 100}};

constexpr int backOffMs()
{
    int total = 0;
    for (const TIdleWait& step : IdleWaits)
        total += step.waitMs;
    return total;
}
// A still spell at least as long as the whole back-off: the passes before it never came faster than the back-off
// allows, so the first damage after it is looked at as if the capture had not been idle.
constexpr int StillSpellMs = backOffMs();
// After a still spell at least this long (longer than a frame of an animation), the first damage report is
// followed by this short pause, so that the rest of a burst of drawing (a window, a frame drawn in several
// requests) is grabbed in the same pass.
constexpr int GatherAfterStillMs = 20;
constexpr int GatherMs = 5;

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
    {
        QMutexLocker lock(&fDisplayLock);
        fDisplay = initScreen(std::string());
    }
    if (!fDisplay)
        return false;
    fRootWindow = DefaultRootWindow(fDisplay);
    if (fRootWindow == 2)
        return false;
    XSelectInput(fDisplay, fRootWindow, StructureNotifyMask);

    debugText(QStringLiteral("XFixes library version %1").arg(XFixesVersion()));
    int xfixesEventBase = 0;
    int xfixesErrorBase = 0;
    fUseXFixes = XFixesQueryExtension(fDisplay, &xfixesEventBase, &xfixesErrorBase);
    if (fUseXFixes)
        XFixesSelectCursorInput(fDisplay, fRootWindow, XFixesDisplayCursorNotifyMask);
    else
        debugText(QStringLiteral("X server does not support XFixes"));

    if (!fPixelBuffer.init(fDisplay, fRootWindow)) {
        debugText(QStringLiteral("Failed to initialize pixel buffer"));
        return false;
    }
    initXrandr();
    initBmp();
    initDamage();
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
    fCurrentImage = nullptr;
    // Not cleared: the first pass sends the whole screen and puts all of it here. The current image is made only
    // when a grab needs converting.
    fPreviousImage = new QImage(fPixelBuffer.windowRect().size(), QImage::Format_RGB32);
    fWholePictureDue = true;
}

void TScreenCaptureX11::initDamage()
{
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    // Damage comes as regions (XFixes), and the wait for it needs the wake descriptor.
    if (!fUseXFixes || !fWakeDescriptor.isValid() || !XDamageQueryExtension(fDisplay, &fDamageEventBase, &errorBase)
        || !XDamageQueryVersion(fDisplay, &major, &minor))
        return;
    XErrorTrap trap(fDisplay);
    fDamage = XDamageCreate(fDisplay, fRootWindow, XDamageReportNonEmpty);
    fDamageRegion = XFixesCreateRegion(fDisplay, nullptr, 0);
    // A new damage object holds the whole root, which the first pass grabs anyway.
    XDamageSubtract(fDisplay, fDamage, None, None);
    XSync(fDisplay, False);
    if (trap.lastErrorAndDisable() != 0) {
        XErrorTrap cleanup(fDisplay);
        releaseDamage();
        XSync(fDisplay, False);
        return;
    }
    debugText(QStringLiteral("Using X DAMAGE extension v%1.%2").arg(major).arg(minor));
}

void TScreenCaptureX11::releaseDamage()
{
    if (fDamage)
        XDamageDestroy(fDisplay, fDamage);
    if (fDamageRegion)
        XFixesDestroyRegion(fDisplay, fDamageRegion);
    fDamage = 0;
    fDamageRegion = 0;
}

void TScreenCaptureX11::unInitXlib()
{
    fPixelBuffer.release();
    QMutexLocker lock(&fDisplayLock);
    if (fDisplay) {
        releaseDamage();
        closeScreen(fDisplay);
        fDisplay = nullptr;
    }
}

unsigned long TScreenCaptureX11::lastRequestSerial() const
{
    QMutexLocker lock(&fDisplayLock);
    if (!fDisplay)
        return 0;
    XLockDisplay(fDisplay);
    const unsigned long serial = XNextRequest(fDisplay) - 1;
    XUnlockDisplay(fDisplay);
    return serial;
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
    if (hasDamage() && aEvent.type == fDamageEventBase + XDamageNotify) {
        // Only noted: the damage itself is taken right before the next grab.
        fDamageReported = true;
    } else if (fUseXRandr && aEvent.type == fXRandrEventBase + RRScreenChangeNotify) {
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

void TScreenCaptureX11::stopRequested()
{
    fWakeDescriptor.ring();
}

void TScreenCaptureX11::wakeRequested()
{
    fWakeDescriptor.ring();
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
        else if (!awaitNextPass(idlePasses))
            return;
        if (isStopRequested())
            return;

        QVector<QRect> grabbed;
        if (!grabDue(grabbed)) {
            // Nothing was grabbed: this pass has nothing to compare, and the back-off slows retries.
            changed = false;
            continue;
        }
        phase = phase + 1 == DiffStep ? 0 : phase + 1;
        changed = false;
        QByteArray records;
        if (fPixelBuffer.lastImage() && !encodeChanges(currentImage(grabbed), phase, changed, records))
            return;
        ++fPasses;
        if (!records.isEmpty() && !handOver(records))
            return;
    }
}

bool TScreenCaptureX11::hasWork() const
{
    return fWholePictureDue || fDamageReported || !fAreas.isEmpty() || !fUngrabbed.isEmpty();
}

bool TScreenCaptureX11::awaitNextPass(int& aIdlePasses)
{
    if (hasDamage() && !hasWork()) {
        QElapsedTimer still;
        still.start();
        switch (awaitDamageOrWake()) {
        case TWaitEnd::Stop:
            return false;
        case TWaitEnd::Wake:
            aIdlePasses = 0;
            return true;
        case TWaitEnd::Damage:
            break;
        }
        const qint64 stillMs = still.elapsed();
        if (stillMs >= StillSpellMs)
            aIdlePasses = 0;
        if (stillMs >= GatherAfterStillMs && awaitWake(GatherMs)) {
            aIdlePasses = 0;
            return true;
        }
    }
    awaitIdle(aIdlePasses);
    return !isStopRequested();
}

TScreenCaptureX11::TWaitEnd TScreenCaptureX11::awaitDamageOrWake()
{
    pollfd waits[2] = {{ConnectionNumber(fDisplay), POLLIN, 0}, {fWakeDescriptor.descriptor(), POLLIN, 0}};
    for (;;) {
        // Drained before the checks: a wake or stop that comes after them rings again and ends the poll.
        fWakeDescriptor.drain();
        if (isStopRequested())
            return TWaitEnd::Stop;
        if (awaitWake(0))
            return TWaitEnd::Wake;
        // Events read from the connection with the replies of the last pass wait in the display's queue, where
        // poll() does not see them.
        if (XPending(fDisplay) > 0) {
            processPendingXEvents();
            if (fDamageReported)
                return TWaitEnd::Damage;
            continue;
        }
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
            // Cannot wait on the descriptors: look again after the longest idle wait, as without damage reports.
            return awaitWake(StillSpellMs) ? TWaitEnd::Wake : TWaitEnd::Damage;
        }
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

QVector<QRect> TScreenCaptureX11::takeDamage()
{
    QVector<QRect> damage;
    if (!fDamageReported)
        return damage;
    fDamageReported = false;
    // Taking the damage empties it: what is drawn from here on is reported again, and grabbed by a later pass.
    XDamageSubtract(fDisplay, fDamage, None, fDamageRegion);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(fDisplay, fDamageRegion, &count);
    const QRect screen = fPixelBuffer.windowRect();
    damage.reserve(count);
    for (int i = 0; i < count; ++i)
        damage.append(QRect(rects[i].x, rects[i].y, rects[i].width, rects[i].height).intersected(screen));
    if (rects)
        XFree(rects);
    return damage;
}

bool TScreenCaptureX11::grabDue(QVector<QRect>& aGrabbed)
{
    const QRect screen = fPixelBuffer.windowRect();
    aGrabbed = {screen};
    if (hasDamage()) {
        // Taken before the grab, so that nothing drawn after it goes unreported.
        const QVector<QRect> damage = TDamageAreas::join(fUngrabbed + takeDamage());
        fUngrabbed.clear();
        if (!fWholePictureDue) {
            fAreas.add(damage);
            // Large damage costs the server less as one request for the whole root than as many small ones.
            if (!TDamageAreas::coversMostOf(damage, screen))
                aGrabbed = damage;
        }
    }
    if (aGrabbed.isEmpty() || (fPixelBuffer.captureRects(aGrabbed) && fPixelBuffer.lastImage()))
        return true;
    if (hasDamage())
        fUngrabbed = aGrabbed;
    return false;
}

const QImage& TScreenCaptureX11::currentImage(const QVector<QRect>& aGrabbed)
{
    // A grab already in the images' own format and size is compared and encoded where it lies; a copy into the
    // current image would cost memory and a copy of everything grabbed.
    const QImage& grabbed = *fPixelBuffer.lastImage();
    if (grabbed.format() == fPreviousImage->format() && grabbed.size() == fPreviousImage->size())
        return grabbed;
    if (!fCurrentImage) {
        // Not cleared: the first pass grabs the whole screen, and every later pass draws what it grabbed.
        fCurrentImage = new QImage(fPreviousImage->size(), QImage::Format_RGB32);
    }
    QPainter painter(fCurrentImage);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    for (const QRect& rect : aGrabbed)
        painter.drawImage(rect, grabbed, rect);
    return *fCurrentImage;
}

bool TScreenCaptureX11::encodeChanges(const QImage& aCurrent, int aPhase, bool& aChanged, QByteArray& aRecords)
{
    const QRect captureRect = fPixelBuffer.windowRect();
    aChanged = false;
    if (fWholePictureDue) {
        // The viewer has nothing yet: all of the screen goes, whatever the previous image holds.
        if (!sendPart(aCurrent, captureRect, aRecords))
            return false;
        fWholePictureDue = false;
        fAreas.clear();
        aChanged = true;
        return true;
    }

    // With damage reports the areas that were damaged, each with the rows it is due; else the whole screen with
    // the rows of this pass's phase.
    const QVector<TDamageAreas::TDueRows> due =
        hasDamage() ? fAreas.takeNextRows() : QVector<TDamageAreas::TDueRows> {{captureRect, aPhase}};
    // The differ takes mutable images but only reads them.
    QImage& current = const_cast<QImage&>(aCurrent);
    for (const TDamageAreas::TDueRows& rows : due) {
        QList<QRect> rects;
        bool incompatible = false;
        if (TImageDiffer::compareImages(current, *fPreviousImage, rows.area, rows.phase, DiffStep, rects, incompatible))
            aChanged = true;
        for (const QRect& rect : qAsConst(rects)) {
            const QRect part = rect.intersected(captureRect);
            if (!part.isEmpty() && !sendPart(aCurrent, part, aRecords))
                return false;
        }
    }
    return true;
}

bool TScreenCaptureX11::sendPart(const QImage& aCurrent, const QRect& aPart, QByteArray& aRecords)
{
    if (!TFrameRecordEncoder::append(aRecords, aCurrent, aPart, fPixelBuffer.windowRect().size()))
        return false;
    const size_t bytes = static_cast<size_t>(aPart.width()) * 4;
    for (int y = aPart.top(); y <= aPart.bottom(); ++y)
        std::memcpy(fPreviousImage->scanLine(y) + aPart.left() * 4, aCurrent.constScanLine(y) + aPart.left() * 4,
                    bytes);
    return true;
}
