// Fixtures for the screen capture tests.
#include "capture_support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QRandomGenerator>
#include <QThread>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "my_zlib_compressor.h"
#include "wire_format.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qovtest {

namespace {

QMutex g_debugLock;
QStringList g_debugTexts;
QtMessageHandler g_previousHandler = nullptr;

void collectMessage(QtMsgType aType, const QMessageLogContext& aContext, const QString& aText)
{
    {
        QMutexLocker locker(&g_debugLock);
        g_debugTexts.append(aText);
    }
    if (g_previousHandler)
        g_previousHandler(aType, aContext, aText);
}

// Rows of /proc/sysvipc/shm created by this process, as their permission words.
QList<uint> segmentPermissionsOfThisProcess()
{
    QList<uint> result;
    QFile file(QStringLiteral("/proc/sysvipc/shm"));
    if (!file.open(QIODevice::ReadOnly))
        return result;
    file.readLine(); // column titles
    const QString pid = QString::number(::getpid());
    while (!file.atEnd()) {
        const QStringList fields = QString::fromLatin1(file.readLine()).simplified().split(QLatin1Char(' '));
        if (fields.size() > 4 && fields.at(4) == pid)
            result.append(fields.at(2).toUInt(nullptr, 8));
    }
    return result;
}

// The kinds whose server keeps a segment of its own under the id that the client's segment gets.
qint64 foreignSegmentBytes(CaptureIpc aIpc)
{
    switch (aIpc) {
    case CaptureIpc::ForeignSmall:
        return 16; // a marker's size: what killed processes most often leave behind
    case CaptureIpc::ForeignLarge:
        return 8 * 1024 * 1024;
    default:
        return 0;
    }
}

int openThreadIpcNamespace()
{
    return ::open("/proc/thread-self/ns/ipc", O_RDONLY | O_CLOEXEC);
}

void closeDescriptor(int& aDescriptor)
{
    if (aDescriptor >= 0)
        ::close(aDescriptor);
    aDescriptor = -1;
}
} // namespace

CaptureServer::CaptureServer(const CaptureSetup& aSetup)
{
    // Each step keeps this descriptor so the destructor can bring the thread back to the namespace
    // it started in. On any failure below, the constructor returns early with fError set, leaving
    // later members unset.
    fHomeNamespace = openThreadIpcNamespace();
    if (fHomeNamespace < 0) {
        fError = QStringLiteral("cannot open this thread's IPC namespace: ") + QString::fromLocal8Bit(strerror(errno));
        return;
    }
    // From here on, this thread is in the server's namespace. Whatever runs on it next, the
    // foreign segment and the server started below, lives there.
    if (!enterFreshIpcNamespace(fServerNamespace))
        return;
    // Made first in a fresh namespace, the foreign segment gets the id that the client's first segment will get
    // in its own fresh namespace.
    const qint64 foreignBytes = foreignSegmentBytes(aSetup.ipc);
    // Only the two foreign kinds give a nonzero size, so other setups skip the segment and
    // foreignSegment() later returns a default state.
    if (foreignBytes > 0 && !makeForeignSegment(foreignBytes))
        return;
    // Started from this thread, the server shares the namespace this thread is in now.
    fServer = std::make_unique<TestXvfb>(aSetup.serverArgs, aSetup.screen);
    if (!fServer->isRunning()) {
        fError = QStringLiteral("Xvfb did not start");
        return;
    }
    // In Shared mode the thread stays in the server's namespace, and the duplicate only gives
    // foreignSegment() a descriptor to switch back to. Otherwise the thread moves into a second
    // fresh namespace for the client.
    if (aSetup.ipc == CaptureIpc::Shared)
        fClientNamespace = ::dup(fServerNamespace);
    else if (!enterFreshIpcNamespace(fClientNamespace))
        return;
    // The display is opened only after the namespace choice, so the client's segments are made in
    // the namespace just entered.
    fDisplay = openTestDisplay(fServer->display());
    if (!fDisplay)
        fError = QStringLiteral("cannot open display ") + fServer->display();
}

CaptureServer::~CaptureServer()
{
    // The display goes first, while the thread is still in the client namespace.
    fDisplay.reset();
    // qFatal rather than carrying on, since a thread left in the test namespace would run later
    // tests in the wrong IPC namespace.
    if (fHomeNamespace >= 0 && ::setns(fHomeNamespace, CLONE_NEWIPC) != 0)
        qFatal("cannot go back to the test's IPC namespace: %s", strerror(errno));
    fServer.reset();
    if (fForeignAddress)
        ::shmdt(fForeignAddress);
    // The namespaces, with every segment left in them, go with their last user.
    closeDescriptor(fClientNamespace);
    closeDescriptor(fServerNamespace);
    closeDescriptor(fHomeNamespace);
}

bool CaptureServer::enterFreshIpcNamespace(int& aNamespace)
{
    // Namespaces belong to threads: this changes the calling thread only.
    if (::unshare(CLONE_NEWIPC) != 0) {
        fError = QStringLiteral("cannot enter a fresh IPC namespace: ") + QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    aNamespace = openThreadIpcNamespace();
    if (aNamespace < 0) {
        fError = QStringLiteral("cannot open the fresh IPC namespace");
        return false;
    }
    return true;
}

bool CaptureServer::makeForeignSegment(qint64 aBytes)
{
    // IPC_PRIVATE always creates a new segment, and mode 0600 limits access to this user.
    fForeignId = ::shmget(IPC_PRIVATE, static_cast<size_t>(aBytes), IPC_CREAT | 0600);
    // The constructor's plan needs the foreign segment to take id 0, the first id in a fresh
    // namespace. Any other id means the namespace was not fresh, and the setup is refused.
    if (fForeignId != 0) {
        fError = QStringLiteral("the foreign segment got id %1, not the first id").arg(fForeignId);
        return false;
    }
    void* address = ::shmat(fForeignId, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        fError = QStringLiteral("cannot attach the foreign segment");
        return false;
    }
    fForeignAddress = address;
    // The random bytes are kept locally as well as written into the segment, so foreignSegment()
    // can check later whether anyone overwrote them. The fixed seed makes every run write the same
    // bytes.
    fForeignBytes.resize(static_cast<int>(aBytes));
    QRandomGenerator random(0x5e9);
    for (char& byte : fForeignBytes)
        byte = static_cast<char>(random.bounded(256));
    memcpy(fForeignAddress, fForeignBytes.constData(), static_cast<size_t>(aBytes));
    return true;
}

QString CaptureServer::displayName() const
{
    return fServer ? fServer->display() : QString();
}

QSize CaptureServer::screenSize() const
{
    Display* display = fDisplay.get();
    // Without an open display this returns an empty size.
    return display ? QSize(DisplayWidth(display, DefaultScreen(display)), DisplayHeight(display, DefaultScreen(display)))
                   : QSize();
}

ForeignSegmentState CaptureServer::foreignSegment() const
{
    ForeignSegmentState state;
    // Returns the default state when the segment was never made or either namespace descriptor is
    // missing.
    if (fForeignId < 0 || fServerNamespace < 0 || fClientNamespace < 0)
        return state;
    // shmctl looks ids up in the caller's namespace, so the thread has to visit the server's
    // namespace to stat the foreign id. It must then return to the client's, which in Shared mode
    // is a duplicate of the same namespace.
    if (::setns(fServerNamespace, CLONE_NEWIPC) != 0)
        return state;
    shmid_ds status {};
    const bool known = ::shmctl(fForeignId, IPC_STAT, &status) == 0;
    if (::setns(fClientNamespace, CLONE_NEWIPC) != 0)
        qFatal("cannot go back to the client's IPC namespace: %s", strerror(errno));
    if (!known)
        return state;
    // shm_lpid is the process that last attached or detached the segment. Matching the server's
    // pid means the server mapped the foreign id.
    state.serverTouched = fServer && status.shm_lpid == fServer->processId();
    state.attachments = static_cast<int>(status.shm_nattch);
    // The mapping made in makeForeignSegment stays valid whichever namespace the thread is in now,
    // so the bytes can be compared directly against the saved copy.
    state.intact = memcmp(fForeignAddress, fForeignBytes.constData(), static_cast<size_t>(fForeignBytes.size())) == 0;
    return state;
}

DebugTextCollector::DebugTextCollector()
{
    // Clearing under the lock drops texts from earlier collectors. Saving the previous handler
    // lets collectMessage pass every message on and lets the destructor restore it.
    QMutexLocker locker(&g_debugLock);
    g_debugTexts.clear();
    g_previousHandler = qInstallMessageHandler(&collectMessage);
}

DebugTextCollector::~DebugTextCollector()
{
    qInstallMessageHandler(g_previousHandler);
}

QStringList DebugTextCollector::texts() const
{
    QMutexLocker locker(&g_debugLock);
    // Returns a copy, so callers can read it while other threads keep logging.
    return g_debugTexts;
}

void DisplayCloser::operator()(Display* aDisplay) const
{
    if (aDisplay)
        XCloseDisplay(aDisplay);
}

DisplayPtr openTestDisplay(const QString& aName)
{
    const QByteArray name = aName.toLocal8Bit();
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        // The server may not accept connections right after starting, so the loop retries every 10
        // ms and gives up after about 5 seconds, returning a null pointer.
        if (Display* display = XOpenDisplay(name.constData()))
            return DisplayPtr(display);
        if (timer.elapsed() > 5000)
            return DisplayPtr();
        QThread::msleep(10);
    }
}

CaptureSetup CaptureSetup::withoutDamage() const
{
    CaptureSetup setup = *this;
    // Xvfb's -extension option followed by a name disables that extension, so the server runs
    // without DAMAGE.
    setup.serverArgs += QStringList {QStringLiteral("-extension"), QStringLiteral("DAMAGE")};
    return setup;
}

void fillRootRect(Display* aDisplay, const QRect& aRect, QRgb aColor)
{
    fillWindowRect(aDisplay, DefaultRootWindow(aDisplay), aRect, aColor);
}

namespace {
unsigned long pixelOf(Display* aDisplay, QRgb aColor)
{
    XColor color{};
    // Multiplying by 257 spreads 0..255 over the 16-bit X range: 255 times 257 is 65535, and 0
    // stays 0.
    color.red = static_cast<unsigned short>(qRed(aColor) * 257);
    color.green = static_cast<unsigned short>(qGreen(aColor) * 257);
    color.blue = static_cast<unsigned short>(qBlue(aColor) * 257);
    color.flags = DoRed | DoGreen | DoBlue;
    // The returned pixel is whatever XAllocColor wrote into the color structure.
    XAllocColor(aDisplay, DefaultColormap(aDisplay, DefaultScreen(aDisplay)), &color);
    return color.pixel;
}
} // namespace

void fillWindowRect(Display* aDisplay, unsigned long aWindow, const QRect& aRect, QRgb aColor)
{
    // A fresh GC is made and freed on each call, so no drawing state carries over between calls.
    GC gc = XCreateGC(aDisplay, aWindow, 0, nullptr);
    XSetForeground(aDisplay, gc, pixelOf(aDisplay, aColor));
    XFillRectangle(aDisplay, aWindow, gc, aRect.x(), aRect.y(), static_cast<unsigned>(aRect.width()),
                   static_cast<unsigned>(aRect.height()));
    XFreeGC(aDisplay, gc);
    // XSync waits until the server has drawn the rectangle, so a capture taken right after the
    // call already sees it.
    XSync(aDisplay, False);
}

unsigned long createShownWindow(Display* aDisplay, const QRect& aRect, QRgb aColor)
{
    XSetWindowAttributes attributes {};
    // With override_redirect set, the window is mapped exactly at aRect, with no window manager
    // involved, and its background colour fills it at once.
    attributes.override_redirect = True;
    attributes.background_pixel = pixelOf(aDisplay, aColor);
    const Window window =
        XCreateWindow(aDisplay, DefaultRootWindow(aDisplay), aRect.x(), aRect.y(), static_cast<unsigned>(aRect.width()),
                      static_cast<unsigned>(aRect.height()), 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWBackPixel, &attributes);
    XMapWindow(aDisplay, window);
    XSync(aDisplay, False);
    return window;
}

namespace {
// One colour channel of a pixel, widened to 8 bits by repeating its top bits.
int channel(unsigned long aPixel, unsigned long aMask)
{
    // A channel missing from the visual reads as 0.
    if (!aMask)
        return 0;
    int shift = 0;
    while (!((aMask >> shift) & 1))
        ++shift;
    int bits = 0;
    while ((aMask >> (shift + bits)) & 1)
        ++bits;
    // Example for a 5-bit mask 0xF800: the shift is 11 and bits is 5. A value of 0x1F repeats to
    // 0x3FF, which is 10 bits; dropping 10 minus 8 bits gives 0xFF, so full intensity stays full.
    const unsigned value = static_cast<unsigned>((aPixel & aMask) >> shift);
    // Channels of 8 bits or more keep only their top 8 bits.
    if (bits >= 8)
        return static_cast<int>(value >> (bits - 8));
    unsigned wide = 0;
    for (int filled = 0; filled < 8; filled += bits)
        wide = (wide << bits) | value;
    return static_cast<int>(wide >> (((8 + bits - 1) / bits) * bits - 8));
}
} // namespace

QImage grabRootReference(Display* aDisplay)
{
    const int screen = DefaultScreen(aDisplay);
    const int width = DisplayWidth(aDisplay, screen);
    const int height = DisplayHeight(aDisplay, screen);
    // Reading the root through XGetImage and decoding each pixel with the image's own masks gives
    // a reference that works for any visual's channel layout.
    XImage* image = XGetImage(aDisplay, RootWindow(aDisplay, screen), 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    // A failed read gives a null QImage.
    if (!image)
        return QImage();
    QImage result(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(result.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            line[x] = qRgb(channel(pixel, image->red_mask), channel(pixel, image->green_mask),
                           channel(pixel, image->blue_mask));
        }
    }
    XDestroyImage(image);
    return result;
}

int sharedSegmentsOfThisProcess()
{
    return segmentPermissionsOfThisProcess().size();
}

int unmarkedSharedSegmentsOfThisProcess()
{
    int count = 0;
    // 01000 marks a segment already removed that only waits for its last detach. Segments without
    // it remain after this process detaches.
    for (uint perms : segmentPermissionsOfThisProcess())
        if (!(perms & 01000)) // SHM_DEST
            ++count;
    return count;
}

QList<FrameRecord> decodeFrameRecords(const QByteArray& aBuffer, QString& aError)
{
    QList<FrameRecord> records;
    aError.clear();
    int offset = 0;
    const auto* data = reinterpret_cast<const uchar*>(aBuffer.constData());
    while (offset < aBuffer.size()) {
        // Each record is a 36-byte header followed by length bytes of gzip payload. Every check
        // below returns the records decoded so far, with aError naming the byte offset where
        // decoding stopped.
        if (aBuffer.size() - offset < 36) {
            aError = QStringLiteral("truncated header at %1").arg(offset);
            return records;
        }
        const uchar* h = data + offset;
        const qint32 length = qFromLittleEndian<qint32>(h + 4);
        // The fields at 0 and 28 must be zero, bytes 34 and 35 must be zero, and byte 33 must
        // repeat the pixel format at byte 32.
        if (qFromLittleEndian<qint32>(h) != 0 || qFromLittleEndian<qint32>(h + 28) != 0 || h[34] != 0 || h[35] != 0
            || h[32] != h[33]) {
            aError = QStringLiteral("fixed header fields wrong at %1").arg(offset);
            return records;
        }
        // The payload must fit in what follows the header. For example, a 136-byte buffer with
        // length 100 at offset 0 passes, since 100 is at most 136 - 0 - 36, and the next offset of
        // 136 ends the loop.
        if (length <= 0 || length > aBuffer.size() - offset - 36) {
            aError = QStringLiteral("bad payload length %1 at %2").arg(length).arg(offset);
            return records;
        }
        FrameRecord record;
        // The header stores inclusive corners. QRect(QPoint, QPoint) keeps them that way, so
        // corners 0,0 and 9,9 give a 10 by 10 rectangle.
        record.rect = QRect(QPoint(qFromLittleEndian<qint32>(h + 8), qFromLittleEndian<qint32>(h + 12)),
                            QPoint(qFromLittleEndian<qint32>(h + 16), qFromLittleEndian<qint32>(h + 20)));
        record.screenWidth = qFromLittleEndian<quint16>(h + 24);
        record.screenHeight = qFromLittleEndian<quint16>(h + 26);
        record.pixelFormat = h[32];
        QByteArray bmp;
        if (!TMyZLibCompressor::gzipDecompress(aBuffer.mid(offset + 36, length), bmp)) {
            aError = QStringLiteral("payload does not inflate at %1").arg(offset);
            return records;
        }
        // 54 bytes is the 14-byte BMP file header plus the 40-byte info header. The 16-bit value
        // at file offset 28 is the info header's bits-per-pixel.
        if (bmp.size() < 54 || !bmp.startsWith("BM")
            || qFromLittleEndian<quint16>(reinterpret_cast<const uchar*>(bmp.constData()) + 28) != 24
            || !record.image.loadFromData(bmp, "BMP")) {
            aError = QStringLiteral("payload is no 24-bit BMP at %1").arg(offset);
            return records;
        }
        records.append(record);
        offset += 36 + length;
    }
    return records;
}

QByteArray frameRecords(const QList<int>& aPayloadLengths)
{
    TWireWriter writer(TByteOrder::LittleEndian);
    for (const int length : aPayloadLengths) {
        // Mirrors the decoder's layout: rectangle corners 0,0 to 9,9 and a 1920 by 1080 screen.
        // The four zero bytes fill offsets 32 to 35, so the pixel format is 0 and equal to its
        // copy.
        writer.int32(0).int32(length).int32(0).int32(0).int32(9).int32(9).uint16(1920).uint16(1080).int32(0);
        // The payload is filler bytes of the requested length, not gzip data, so only the header
        // and length checks can be exercised with it.
        writer.bytes(QByteArray(4, '\0')).bytes(QByteArray(length, 'p'));
    }
    return writer.take();
}

} // namespace qovtest
