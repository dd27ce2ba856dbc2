// The screen as pixels: a window grabbed through an MIT-SHM shared pixmap, or by plain image requests.
#pragma once

#include <QImage>
#include <QRect>
#include <QVector>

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

    // Grabs aRects of the window into the picture of the whole window: one request for each, the whole of them
    // one round trip with a shared pixmap. Afterwards lastImage() shows the window, aRects as they are now and the
    // rest as they were last grabbed (the first grab takes the whole window). False, and no image, when a grab
    // failed.
    bool captureRects(const QVector<QRect>& aRects);
    bool captureRect(const QRect& aRect) { return captureRects({aRect}); }
    // A new image over the X image's own pixels (fixed up in place); null when their width does not fit the format.
    // The padding byte of 32-bit pixels is left as the server sent it.
    QImage* takeQImageFromXImage(XImage* aImage) const;
    // Reverses the bytes of each pixel of aRect (image coordinates, clipped to the image) when the server sent them
    // most significant byte first, as this little-endian machine does not read them; the rest of the image is left
    // alone.
    static void fixUpPixels(XImage* aImage, const QRect& aRect);

    void release();
    void releaseSharedMemorySegment();

    QImage* lastImage() const { return fLastImage; }
    QRect windowRect() const { return fWindowRect; }

private:
    // The shared pixmap's path and the image fetch path of captureRects.
    void copyToSharedPixmap(const QVector<QRect>& aRects);
    bool fetchImages(const QVector<QRect>& aRects);
    // The last image over the current X image, made when there is none (a fetch that replaces the X image drops it).
    bool wrapCurrentImage(XImage* aImage);

    Display* fDisplay = nullptr;
    Window fWindow = 0;
    QRect fWindowRect;
    XImage* fXImage = nullptr; // the picture of the whole window: the shared image, or the fetched one
    QImage* fLastImage = nullptr;
    XShmSegmentInfo* fShmSegmentInfo = nullptr;
    XImage* fShmXImage = nullptr;
    Pixmap fShmPixmap = 0;
    GC fShmGc = nullptr;
    // The server attached the segment: it must detach it again before the segment goes.
    bool fShmServerAttached = false;
};
