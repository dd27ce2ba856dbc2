// The screen as pixels: a window grabbed through an MIT-SHM shared pixmap, or by plain image requests.
#pragma once

#include <QImage>
#include <QRect>

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

class TXServerPixelBuffer
{
public:
    TXServerPixelBuffer() = default;
    virtual ~TXServerPixelBuffer();
    TXServerPixelBuffer(const TXServerPixelBuffer&) = delete;
    TXServerPixelBuffer& operator=(const TXServerPixelBuffer&) = delete;

    // Sets the buffer up for one window (releasing an earlier set-up); false when the window cannot be measured.
    bool init(Display* aDisplay, Window aWindow);
    // The window's rectangle in root coordinates; aAttributes (may be null) receives its attributes.
    static bool getWindowRect(Display* aDisplay, Window aWindow, QRect& aRect, XWindowAttributes* aAttributes);
    void initShm(const XWindowAttributes& aAttributes);
    bool initPixmaps(int aDepth);
    // Whether the segment the server attached is this process's own: a row of random pixels put through it and
    // read back by a plain request.
    bool serverSeesOwnSegment(int aDepth);

    // Grabs aRect of the window; afterwards lastImage() holds it (null when the grab failed).
    bool captureRect(const QRect& aRect);
    // A new image over the X image's own pixels (fixed up in place); null when their width does not fit the format.
    QImage* takeQImageFromXImage(XImage* aImage) const;

    void release();
    void releaseSharedMemorySegment();

    QImage* lastImage() const { return fLastImage; }
    QRect windowRect() const { return fWindowRect; }

private:
    Display* fDisplay = nullptr;
    Window fWindow = 0;
    QRect fWindowRect;
    XImage* fXImage = nullptr;
    QImage* fLastImage = nullptr;
    XShmSegmentInfo* fShmSegmentInfo = nullptr;
    XImage* fShmXImage = nullptr;
    Pixmap fShmPixmap = 0;
    GC fShmGc = nullptr;
    // The server attached the segment: it must detach it again before the segment goes.
    bool fShmServerAttached = false;
};
