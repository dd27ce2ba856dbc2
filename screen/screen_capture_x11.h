// The X11 capture thread: grabs what changed on the root and appends a frame record per changed rectangle.
#pragma once

#include <QImage>
#include <QMutex>
#include <QRect>
#include <QVector>

#include <atomic>
#include <string>

#include "damage_areas.h"
#include "screen_capture.h"
#include "wake_descriptor.h"
#include "xserver_pixel_buffer.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

// Owns its display, opened and closed on its own thread, and the images it compares (see TScreenCapture for owner,
// stop and wait). The first pass sends the whole root. Where the server reports damage, a pass grabs only what was
// damaged and compares it over the next three passes; while nothing is damaged and no wake comes the thread waits
// without a pass. Elsewhere each pass grabs the whole root and compares a third of its rows. Either way an idle
// capture slows down until a change or a wake comes. The capture keeps the size it started with.
class TScreenCaptureX11 : public TScreenCapture
{
    Q_OBJECT
public:
    explicit TScreenCaptureX11(QObject* aParent = nullptr);
    ~TScreenCaptureX11() override;

    // The display of that name, or the default display for an empty name; null when it cannot be opened.
    Display* initScreen(const std::string& aName);
    void closeScreen(Display* aDisplay);
    // Opens the display and prepares the pixel buffer, the extensions and the images.
    bool init();
    void initXrandr();
    void initBmp();
    void unInitXlib();
    void processPendingXEvents();
    bool handleXEvent(const XEvent& aEvent);

    // What a watcher sees: the passes made so far, and the serial number of the last request the thread's display
    // sent (0 without a display).
    quint64 passCount() const { return fPasses.load(); }
    unsigned long lastRequestSerial() const;

protected:
    void run() override;
    void stopRequested() override;
    void wakeRequested() override;

private:
    enum class TWaitEnd { Damage, Wake, Stop };

    // Sets damage reports up when the server has the extension; without it the loop grabs the whole root.
    void initDamage();
    void releaseDamage();
    bool hasDamage() const { return fDamage != 0; }
    // Whether a pass has something to grab or compare.
    bool hasWork() const;
    // Before a pass that follows one without a change: waits for damage or a wake when there is nothing to do,
    // then the idle back-off. False on a stop.
    bool awaitNextPass(int& aIdlePasses);
    // Blocks on the display and the wake descriptor until damage is reported, a wake or a stop comes.
    TWaitEnd awaitDamageOrWake();
    // The back-off of an idle capture before its next pass; aIdlePasses counts the passes without a change.
    void awaitIdle(int& aIdlePasses);
    // The damage reported since the last call, clipped to the screen; the report is reset.
    QVector<QRect> takeDamage();
    // Grabs what this pass needs into the pixel buffer; aGrabbed receives the rectangles grabbed. False when the
    // grab failed (what it was for is grabbed again next time).
    bool grabDue(QVector<QRect>& aGrabbed);
    // The latest grab in the images' format: the pixel buffer's own image when it already is, else the current
    // image with aGrabbed drawn into it from the grab.
    const QImage& currentImage(const QVector<QRect>& aGrabbed);
    // Compares the new capture with what was sent and appends the records of what changed to aRecords. False when
    // a record could not be made (the thread then ends); aChanged tells whether anything changed.
    bool encodeChanges(const QImage& aCurrent, int aPhase, bool& aChanged, QByteArray& aRecords);
    // Appends the record of aPart and puts its pixels into the previous image: the viewer now has them.
    bool sendPart(const QImage& aCurrent, const QRect& aPart, QByteArray& aRecords);

    QImage* fPreviousImage = nullptr; // what has been sent, rectangle by rectangle
    QImage* fCurrentImage = nullptr; // the latest capture, made only when grabs need converting
    Display* fDisplay = nullptr;
    mutable QMutex fDisplayLock; // over fDisplay's opening and closing, for lastRequestSerial()
    TXServerPixelBuffer fPixelBuffer;
    Window fRootWindow = 2; // 2: no window
    bool fUseXRandr = false;
    int fXRandrEventBase = -1;
    bool fUseXFixes = false;
    // The first pass sends the whole screen, whatever the previous image holds.
    bool fWholePictureDue = true;

    // Damage reports: the damage object (0 without), its event base, a region that takes each report, whether
    // a report came since the damage was last taken, what is still to compare and what a failed grab left.
    Damage fDamage = 0;
    int fDamageEventBase = 0;
    XserverRegion fDamageRegion = 0;
    bool fDamageReported = false;
    TDamageAreas fAreas;
    QVector<QRect> fUngrabbed;
    // Rung by a wake and by the stop, to end a wait for damage.
    TWakeDescriptor fWakeDescriptor;

    std::atomic<quint64> fPasses {0};
};
