// The X11 capture thread: grabs the root again and again and appends a frame record per changed rectangle.
#pragma once

#include <QImage>
#include <QRect>

#include <string>

#include "screen_capture.h"
#include "xserver_pixel_buffer.h"

#include <X11/Xlib.h>

// Owns its display, opened and closed on its own thread, and the images it compares (see TScreenCapture for owner,
// stop and wait). Each pass grabs the whole root, compares a third of its rows with what was sent and hands the
// records of the changed rectangles over; an idle capture slows down until a change or a wake comes. The capture
// keeps the size it started with.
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

protected:
    void run() override;

private:
    // The back-off of an idle capture before its next pass; aIdlePasses counts the passes without a change.
    void awaitIdle(int& aIdlePasses);
    // The latest grab in the images' format: the pixel buffer's own image when it already is, else the current
    // image drawn from it.
    const QImage& currentImage(const QRect& aCaptureRect);
    // Compares the new capture with what was sent and appends the records of what changed to aRecords. False when
    // a record could not be made (the thread then ends); aChanged tells whether anything changed.
    bool encodeChanges(const QImage& aCurrent, int aPhase, bool& aChanged, QByteArray& aRecords);

    QImage* fPreviousImage = nullptr; // what has been sent, rectangle by rectangle
    QImage* fCurrentImage = nullptr;  // the latest capture
    Display* fDisplay = nullptr;
    TXServerPixelBuffer fPixelBuffer;
    Window fRootWindow = 2; // 2: no window
    bool fUseXRandr = false;
    int fXRandrEventBase = -1;
};
