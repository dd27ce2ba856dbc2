// Frame records and the semaphore hand-off between the capture thread and the screen stream.
#include "screen_capture.h"

#include <QtEndian>

#include <cstring>
#include <limits>

#include "common_utils.h"
#include "my_zlib_compressor.h"

namespace {

constexpr int BmpFileHeaderSize = 14;
constexpr int BmpInfoHeaderSize = 40;
// zlib's fastest level: a full-screen record stays well inside one frame interval, and the stream is the same
// zlib format the reader inflates whatever level made it.
constexpr int FrameCompressionLevel = 1;
// Pixel-format code of a 32-bit image in the record header.

template <typename T>
void putLe(char* aAt, T aValue)
{
    qToLittleEndian<T>(aValue, aAt);
}

} // namespace

TScreenCapture::TScreenCapture(QObject* aParent)
    : QThread(aParent)
    , fFrameReady(0)
    , fFrameTaken(0)
    , fWake(0)
{
    fFrameTaken.release();
    fFrameReady.release();
    fWake.release();
}

void TScreenCapture::run()
{
}

void TScreenCapture::releaseOnce(QSemaphore& aSemaphore)
{
    if (aSemaphore.available() <= 0)
        aSemaphore.release();
}

void TScreenCapture::requestStop()
{
    requestInterruption();
    releaseOnce(fWake);
    releaseOnce(fFrameTaken);
}

QByteArray TScreenCapture::bmpOfImagePart(const QImage& aImage, const QRect& aRect)
{
    const QRect part = aRect.intersected(aImage.rect());
    const QImage source = aImage.format() == QImage::Format_RGB32 || aImage.format() == QImage::Format_ARGB32
        ? aImage
        : aImage.convertToFormat(QImage::Format_RGB32);
    const int width = part.width();
    const int height = part.height();
    const int rowBytes = (width * 3 + 3) & ~3;
    const qint64 imageBytes = qint64(rowBytes) * height;
    const qint64 fileBytes = BmpFileHeaderSize + BmpInfoHeaderSize + imageBytes;
    if (part.isEmpty() || fileBytes > std::numeric_limits<int>::max())
        return QByteArray();

    char h[BmpFileHeaderSize + BmpInfoHeaderSize] = {};
    h[0] = 'B';
    h[1] = 'M';
    putLe<quint32>(h + 2, static_cast<quint32>(fileBytes));
    putLe<quint32>(h + 10, BmpFileHeaderSize + BmpInfoHeaderSize);
    char* info = h + BmpFileHeaderSize;
    putLe<quint32>(info, BmpInfoHeaderSize);
    putLe<qint32>(info + 4, width);
    putLe<qint32>(info + 8, height); // positive: rows bottom-up
    putLe<quint16>(info + 12, 1);
    putLe<quint16>(info + 14, 24);
    putLe<quint32>(info + 16, 0); // no compression
    putLe<quint32>(info + 20, static_cast<quint32>(imageBytes));
    putLe<qint32>(info + 24, source.dotsPerMeterX() ? source.dotsPerMeterX() : 2834);
    putLe<qint32>(info + 28, source.dotsPerMeterY() ? source.dotsPerMeterY() : 2834);

    QByteArray bmp(static_cast<int>(fileBytes), '\0');
    std::memcpy(bmp.data(), h, sizeof h);
    auto* out = reinterpret_cast<uchar*>(bmp.data()) + sizeof h;
    for (int row = 0; row < height; ++row) {
        const auto* in = reinterpret_cast<const QRgb*>(source.constScanLine(part.bottom() - row)) + part.left();
        uchar* dst = out + static_cast<qint64>(row) * rowBytes;
        for (int x = 0; x < width; ++x) {
            const QRgb pixel = in[x];
            dst[0] = static_cast<uchar>(pixel);
            dst[1] = static_cast<uchar>(pixel >> 8);
            dst[2] = static_cast<uchar>(pixel >> 16);
            dst += 3;
        }
    }
    return bmp;
}

bool TScreenCapture::appendFrameRecord(QByteArray& aBuffer, const QImage& aImage, const QRect& aRect,
                                       const QSize& aScreenSize)
{
    QByteArray payload;
    if (!TMyZLibCompressor::gzipCompress(bmpOfImagePart(aImage, aRect), payload, FrameCompressionLevel)
        || payload.isEmpty())
        return false;

    char header[FrameHeaderSize];
    std::memset(header, 0, sizeof header);
    putLe<qint32>(header + 4, payload.size());
    putLe<qint32>(header + 8, aRect.left());
    putLe<qint32>(header + 12, aRect.top());
    putLe<qint32>(header + 16, aRect.right());
    putLe<qint32>(header + 20, aRect.bottom());
    putLe<quint16>(header + 24, static_cast<quint16>(aScreenSize.width()));
    putLe<quint16>(header + 26, static_cast<quint16>(aScreenSize.height()));
    const char pixelFormat = static_cast<char>(TCommonUtils::intToPixelFormat(aImage.depth()));
    header[32] = pixelFormat;
    header[33] = pixelFormat;
    aBuffer.reserve(aBuffer.size() + FrameHeaderSize + payload.size());
    aBuffer.append(header, FrameHeaderSize);
    aBuffer.append(payload);
    return true;
}
