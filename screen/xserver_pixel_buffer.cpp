// Pixel buffer over an X window: shared-memory pixmap copies when the server allows them, image fetches otherwise.
// Qt comes before Xlib, whose macros (Status, None, Bool) would break Qt's headers.
#include <QDebug>
#include <QGuiApplication>
#include <QPixmap>
#include <QRandomGenerator>

#include "xserver_pixel_buffer.h"

#include <X11/Xutil.h>
#include <algorithm>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <vector>

#include "x_error_trap.h"

namespace {

// Pixels of the first row that go through a fresh segment once to show that the server sees this process's segment.
constexpr int SegmentProbeWidth = 64;

void debugText(const QString& aText)
{
    qDebug().noquote() << aText;
}

qreal pixmapDevicePixelRatio()
{
    // A pixmap needs the GUI application; a process without one draws at ratio 1.
    static const qreal ratio =
        qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QPixmap(1, 1).devicePixelRatio() : 1.0;
    return ratio;
}

// Reverses the bytes of each pixel of aRect (clipped to the image).
template <typename TPixel> void swapPixels(XImage* aImage, const QRect& aRect)
{
    const QRect part = aRect.intersected(QRect(0, 0, aImage->width, aImage->height));
    auto* data = reinterpret_cast<uchar*>(aImage->data);
    const size_t stride = static_cast<size_t>(aImage->bytes_per_line);
    for (int y = part.top(); y <= part.bottom(); ++y) {
        auto* line = reinterpret_cast<TPixel*>(data + static_cast<size_t>(y) * stride) + part.left();
        for (int x = 0; x < part.width(); ++x) {
            if constexpr (sizeof(TPixel) == 2)
                line[x] = __builtin_bswap16(line[x]);
            else
                line[x] = __builtin_bswap32(line[x]);
        }
    }
}

// The image format for an X image's pixels, and the bits per pixel that format reads; Invalid when the pixels do
// not fit it (another pixel width would be misread and would run past the rows).
QImage::Format formatOf(const XImage* aImage)
{
    QImage::Format format = QImage::Format_ARGB32_Premultiplied;
    if (aImage->depth == 24 || aImage->depth == 32)
        format = QImage::Format_RGB32;
    else if (aImage->depth == 16)
        format = QImage::Format_RGB16;
    const int formatBits = format == QImage::Format_RGB16 ? 16 : 32;
    if (aImage->bits_per_pixel != formatBits || !aImage->data
        || aImage->bytes_per_line < aImage->width * (formatBits / 8))
        return QImage::Format_Invalid;
    return format;
}

// A QImage over the X image's own pixels, as they are.
QImage* wrapXImage(XImage* aImage)
{
    const QImage::Format format = formatOf(aImage);
    if (format == QImage::Format_Invalid)
        return nullptr;
    auto* image = new QImage(reinterpret_cast<uchar*>(aImage->data), aImage->width, aImage->height,
                             aImage->bytes_per_line, format);
    image->setDevicePixelRatio(pixmapDevicePixelRatio());
    return image;
}

} // namespace

TXServerPixelBuffer::~TXServerPixelBuffer()
{
    release();
}

bool TXServerPixelBuffer::init(Display* aDisplay, Window aWindow)
{
    release();
    XWindowAttributes attributes;
    if (!getWindowRect(aDisplay, aWindow, fWindowRect, &attributes))
        return false;
    fDisplay = aDisplay;
    fWindow = aWindow;
    initShm(attributes);
    return true;
}

bool TXServerPixelBuffer::getWindowRect(Display* aDisplay, Window aWindow, QRect& aRect,
                                        XWindowAttributes* aAttributes)
{
    XWindowAttributes attributes;
    {
        XErrorTrap trap(aDisplay);
        const Status ok = XGetWindowAttributes(aDisplay, aWindow, &attributes);
        if (trap.lastErrorAndDisable() != 0 || !ok)
            return false;
    }
    QRect rect(QPoint(attributes.x, attributes.y),
               QPoint(attributes.x + attributes.width - 1, attributes.y + attributes.height - 1));
    {
        XErrorTrap trap(aDisplay);
        int rootX = 0;
        int rootY = 0;
        Window child = 0;
        const Bool ok = XTranslateCoordinates(aDisplay, aWindow, attributes.root, rect.left(), rect.top(), &rootX,
                                              &rootY, &child);
        if (trap.lastErrorAndDisable() != 0 || !ok)
            return false;
        rect.translate(rootX, rootY);
    }
    aRect = rect;
    if (aAttributes)
        *aAttributes = attributes;
    return true;
}

void TXServerPixelBuffer::initShm(const XWindowAttributes& aAttributes)
{
    int major = 0;
    int minor = 0;
    Bool havePixmaps = False;
    if (!XShmQueryVersion(fDisplay, &major, &minor, &havePixmaps))
        return;

    fShmSegmentInfo = new XShmSegmentInfo;
    std::memset(fShmSegmentInfo, 0, sizeof(XShmSegmentInfo));
    fShmSegmentInfo->shmid = -1;
    fShmSegmentInfo->shmaddr = nullptr;
    fShmSegmentInfo->readOnly = False;

    bool attached = false;
    fShmXImage = XShmCreateImage(fDisplay, aAttributes.visual, aAttributes.depth, ZPixmap, nullptr,
                                 fShmSegmentInfo, fWindowRect.width(), fWindowRect.height());
    if (fShmXImage) {
        const size_t size = static_cast<size_t>(fShmXImage->bytes_per_line) * fShmXImage->height;
        fShmSegmentInfo->shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (fShmSegmentInfo->shmid == -1) {
            debugText(QStringLiteral("Failed to get shared memory segment. Performance may be degraded"));
        } else {
            void* address = shmat(fShmSegmentInfo->shmid, nullptr, 0);
            if (address != reinterpret_cast<void*>(-1)) {
                fShmSegmentInfo->shmaddr = static_cast<char*>(address);
                fShmXImage->data = fShmSegmentInfo->shmaddr;
                XErrorTrap trap(fDisplay);
                const Status ok = XShmAttach(fDisplay, fShmSegmentInfo);
                XSync(fDisplay, False);
                attached = trap.lastErrorAndDisable() == 0 && ok;
            }
        }
    }
    if (attached) {
        // From here on the server holds a segment under this id and must be told to let it go on every path.
        fShmServerAttached = true;
        attached = serverSeesOwnSegment(aAttributes.depth);
    }

    if (!attached) {
        debugText(QStringLiteral("Not using shared memory. Performance may be degraded."));
        if (fShmXImage) {
            // Only the structure goes: its pixels were the segment's.
            fShmXImage->data = nullptr;
            XDestroyImage(fShmXImage);
            fShmXImage = nullptr;
        }
        releaseSharedMemorySegment();
        return;
    }

    debugText(QStringLiteral("Using X shared memory segment %1").arg(fShmSegmentInfo->shmid));
    const bool usingPixmaps = havePixmaps && initPixmaps(aAttributes.depth);
    // Marked for removal at once: it lives while attached and goes when the process ends, however it ends.
    shmctl(fShmSegmentInfo->shmid, IPC_RMID, nullptr);
    fShmSegmentInfo->shmid = -1;
    debugText(QStringLiteral("Using X shared memory extension v%1.%2 with%3 pixmaps.")
                  .arg(major)
                  .arg(minor)
                  .arg(usingPixmaps ? QString() : QStringLiteral("out")));
}

bool TXServerPixelBuffer::serverSeesOwnSegment(int aDepth)
{
    // The server looks segment ids up in its own IPC namespace. A client in another one (a container, a sandbox)
    // that has the server attach its id gets whatever segment carries that id there, if any, and the attach
    // succeeds: captures would then come from, and be written into, another process's memory.
    const int width = qMin(fShmXImage->width, SegmentProbeWidth);
    const unsigned long mask = aDepth >= 32 ? 0xffffffffUL : (1UL << aDepth) - 1;
    std::vector<unsigned long> pattern(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x) {
        pattern[static_cast<size_t>(x)] = QRandomGenerator::global()->generate() & mask;
        XPutPixel(fShmXImage, x, 0, pattern[static_cast<size_t>(x)]);
    }

    XErrorTrap trap(fDisplay);
    const Pixmap probe = XCreatePixmap(fDisplay, fWindow, static_cast<unsigned>(width), 1,
                                       static_cast<unsigned>(aDepth));
    GC gc = XCreateGC(fDisplay, probe, 0, nullptr);
    XShmPutImage(fDisplay, probe, gc, fShmXImage, 0, 0, 0, 0, static_cast<unsigned>(width), 1, False);
    XImage* readBack = XGetImage(fDisplay, probe, 0, 0, static_cast<unsigned>(width), 1, AllPlanes, ZPixmap);
    XFreeGC(fDisplay, gc);
    XFreePixmap(fDisplay, probe);
    XSync(fDisplay, False);
    // A foreign segment smaller than the image makes the put fail; a large enough one gives other pixels back.
    bool same = trap.lastErrorAndDisable() == 0 && readBack;
    for (int x = 0; same && x < width; ++x)
        same = (XGetPixel(readBack, x, 0) & mask) == pattern[static_cast<size_t>(x)];
    if (readBack)
        XDestroyImage(readBack);
    return same;
}

bool TXServerPixelBuffer::initPixmaps(int aDepth)
{
    if (XShmPixmapFormat(fDisplay) != ZPixmap)
        return false;
    {
        XErrorTrap trap(fDisplay);
        fShmPixmap = XShmCreatePixmap(fDisplay, fWindow, fShmSegmentInfo->shmaddr, fShmSegmentInfo,
                                      fWindowRect.width(), fWindowRect.height(), aDepth);
        XSync(fDisplay, False);
        if (trap.lastErrorAndDisable() != 0) {
            fShmPixmap = 0;
            return false;
        }
    }
    {
        XErrorTrap trap(fDisplay);
        XGCValues values;
        values.subwindow_mode = IncludeInferiors;
        values.graphics_exposures = False;
        fShmGc = XCreateGC(fDisplay, fWindow, GCSubwindowMode | GCGraphicsExposures, &values);
        XSync(fDisplay, False);
        if (trap.lastErrorAndDisable() != 0) {
            XFreePixmap(fDisplay, fShmPixmap);
            fShmPixmap = 0;
            fShmGc = nullptr;
            return false;
        }
    }
    return true;
}

bool TXServerPixelBuffer::captureRects(const QVector<QRect>& aRects)
{
    if (!fDisplay) {
        delete fLastImage;
        fLastImage = nullptr;
        return false;
    }
    if (fShmSegmentInfo && fShmPixmap) {
        copyToSharedPixmap(aRects);
    } else if (!fetchImages(aRects)) {
        delete fLastImage;
        fLastImage = nullptr;
        return false;
    }
    return wrapCurrentImage(fXImage);
}

void TXServerPixelBuffer::copyToSharedPixmap(const QVector<QRect>& aRects)
{
    // The pixmap lives in the segment: each rectangle lands where the image shows it, the rest stays.
    for (const QRect& rect : aRects)
        XCopyArea(fDisplay, fWindow, fShmPixmap, fShmGc, rect.x(), rect.y(), static_cast<unsigned>(rect.width()),
                  static_cast<unsigned>(rect.height()), rect.x(), rect.y());
    XSync(fDisplay, False);
    fXImage = fShmXImage;
    for (const QRect& rect : aRects)
        fixUpPixels(fXImage, rect);
}

bool TXServerPixelBuffer::fetchImages(const QVector<QRect>& aRects)
{
    const QRect whole(QPoint(0, 0), fWindowRect.size());
    const bool wholeWanted =
        std::any_of(aRects.begin(), aRects.end(), [&](const QRect& aRect) { return aRect.contains(whole); });
    if (!fXImage || wholeWanted) {
        // The first grab, or one that takes the whole window anyway: one image of the whole window.
        const QRect fetched = wholeWanted && aRects.size() == 1 ? aRects.first() : whole;
        XImage* image = XGetImage(fDisplay, fWindow, fetched.x(), fetched.y(), static_cast<unsigned>(fetched.width()),
                                  static_cast<unsigned>(fetched.height()), AllPlanes, ZPixmap);
        if (!image)
            return false;
        fixUpPixels(image, QRect(0, 0, image->width, image->height));
        delete fLastImage;
        fLastImage = nullptr;
        if (fXImage)
            XDestroyImage(fXImage);
        fXImage = image;
        return true;
    }
    for (const QRect& rect : aRects) {
        XImage* part = XGetImage(fDisplay, fWindow, rect.x(), rect.y(), static_cast<unsigned>(rect.width()),
                                 static_cast<unsigned>(rect.height()), AllPlanes, ZPixmap);
        if (!part)
            return false;
        // Same drawable, same pixel layout: the rows go into the picture of the window as they came.
        const QRect target = QRect(rect.topLeft(), QSize(part->width, part->height)).intersected(whole);
        const bool fits = part->bits_per_pixel == fXImage->bits_per_pixel && part->bits_per_pixel % 8 == 0;
        if (fits && !target.isEmpty()) {
            fixUpPixels(part, QRect(0, 0, part->width, part->height));
            const int pixelBytes = part->bits_per_pixel / 8;
            const QPoint from = target.topLeft() - rect.topLeft();
            for (int y = 0; y < target.height(); ++y)
                std::memcpy(fXImage->data + static_cast<size_t>(target.top() + y) * fXImage->bytes_per_line
                                + static_cast<size_t>(target.left()) * pixelBytes,
                            part->data + static_cast<size_t>(from.y() + y) * part->bytes_per_line
                                + static_cast<size_t>(from.x()) * pixelBytes,
                            static_cast<size_t>(target.width()) * pixelBytes);
        }
        XDestroyImage(part);
        if (!fits)
            return false;
    }
    return true;
}

bool TXServerPixelBuffer::wrapCurrentImage(XImage* aImage)
{
    if (!fLastImage)
        fLastImage = wrapXImage(aImage);
    return fLastImage != nullptr;
}

QImage* TXServerPixelBuffer::takeQImageFromXImage(XImage* aImage) const
{
    QImage* image = wrapXImage(aImage);
    if (image)
        fixUpPixels(aImage, QRect(0, 0, aImage->width, aImage->height));
    return image;
}

void TXServerPixelBuffer::fixUpPixels(XImage* aImage, const QRect& aRect)
{
    if (aImage->byte_order != MSBFirst)
        return;
    if (aImage->bits_per_pixel == 16)
        swapPixels<quint16>(aImage, aRect);
    else if (aImage->bits_per_pixel == 32)
        swapPixels<quint32>(aImage, aRect);
}

void TXServerPixelBuffer::release()
{
    delete fLastImage;
    fLastImage = nullptr;
    if (fXImage && fXImage != fShmXImage)
        XDestroyImage(fXImage);
    fXImage = nullptr;
    if (fShmXImage) {
        // Frees the structure only; the pixels belong to the segment.
        fShmXImage->data = nullptr;
        XDestroyImage(fShmXImage);
        fShmXImage = nullptr;
    }
    if (fShmPixmap)
        XFreePixmap(fDisplay, fShmPixmap);
    fShmPixmap = 0;
    if (fShmGc)
        XFreeGC(fDisplay, fShmGc);
    fShmGc = nullptr;
    releaseSharedMemorySegment();
    fWindow = 0;
    fWindowRect = QRect();
    fDisplay = nullptr;
}

void TXServerPixelBuffer::releaseSharedMemorySegment()
{
    if (!fShmSegmentInfo)
        return;
    if (fShmServerAttached) {
        XShmDetach(fDisplay, fShmSegmentInfo);
        XSync(fDisplay, False);
        fShmServerAttached = false;
    }
    if (fShmSegmentInfo->shmaddr)
        shmdt(fShmSegmentInfo->shmaddr);
    if (fShmSegmentInfo->shmid != -1)
        shmctl(fShmSegmentInfo->shmid, IPC_RMID, nullptr);
    delete fShmSegmentInfo;
    fShmSegmentInfo = nullptr;
}
