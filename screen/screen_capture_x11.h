// The X11 capture thread: grabs the root again and again and appends a frame record per changed rectangle.
#pragma once

#include <QImage>
#include <QRect>

#include <string>

#include "screen_capture.h"
#include "xserver_pixel_buffer.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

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
    bool selectScreen(long aIndex);
    void initBmp();
    void unInitXlib();
    void processPendingXEvents();
    bool handleXEvent(const XEvent& aEvent);

protected:
    void run() override;

private:
    // The latest grab in the images' format: the pixel buffer's own image when it already is, else the current
    // image drawn from it.
    const QImage& currentImage(const QRect& aCaptureRect);
    // Compares the new capture with what was sent and appends the records of what changed. False when a record
    // could not be made (the thread then ends); aChanged tells whether anything changed.
    bool sendChanges(const QImage& aCurrent, int aPhase, bool& aChanged, bool& aAppended);

    QImage* fPreviousImage = nullptr; // what has been sent, rectangle by rectangle
    QImage* fCurrentImage = nullptr;  // the latest capture
    Display* fDisplay = nullptr;
    TXServerPixelBuffer fPixelBuffer;
    Window fRootWindow = 2; // 2: no window
    GC fGc = nullptr;
    bool fHasXFixes = false;
    int fXFixesEventBase = -1;
    int fXFixesErrorBase = -1;
    bool fUseXRandr = false;
    int fXRandrEventBase = -1;
    XRRMonitorInfo* fMonitors = nullptr;
    int fMonitorCount = 0;
    QRect fSelectedArea;
    long fSelectedScreen = -1;
};
