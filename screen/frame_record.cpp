// The frame record's header, written and read field by field, and a record encoded from a part of an image.
#include "frame_record.h"

#include <cstring>
#include <limits>

#include "common_utils.h"
#include "my_zlib_compressor.h"
#include "wire_format.h"

namespace {

// Sizes fixed by the BMP format: the 14-byte file header, then the 40-byte info header, so the
// pixels start at byte 54.
constexpr int BmpFileHeaderSize = 14;
constexpr int BmpInfoHeaderSize = 40;
// Used when the image carries no resolution: 72 dots per inch.
constexpr qint32 DefaultDotsPerMeter = 2834;
// zlib's fastest level: a full-screen record stays well inside one frame interval, and the stream is the same
// zlib format the reader inflates whatever level made it.
constexpr int FrameCompressionLevel = 1;

} // namespace

// Fields go out in the order the header's declaration gives, 4+4+16+2+2+4+2+2 = 36 bytes. right()
// and bottom() are QRect's inclusive edges, so a part 10 pixels wide that starts at x 0 carries 9.
void TFrameRecordHeader::write(TWireWriter& aWriter) const
{
    const char format = static_cast<char>(pixelFormat);
    aWriter.int32(0).int32(payloadLength);
    aWriter.int32(rect.left()).int32(rect.top()).int32(rect.right()).int32(rect.bottom());
    aWriter.uint16(screenWidth).uint16(screenHeight).int32(0);
    aWriter.bytes(QByteArray(2, format)).uint16(0);
}

bool TFrameRecordHeader::read(TWireReader& aReader)
{
    qint32 left = 0;
    qint32 top = 0;
    qint32 right = 0;
    qint32 bottom = 0;
    QByteArray formats;
    // Chained with ||, so reading stops at the first field that runs short. payloadLength is read
    // straight into the member, so it may already have changed by then, while rect and pixelFormat
    // keep their old values.
    if (!aReader.skip(sizeof(qint32)) || !aReader.int32(payloadLength) || !aReader.int32(left) || !aReader.int32(top)
        || !aReader.int32(right) || !aReader.int32(bottom) || !aReader.uint16(screenWidth)
        || !aReader.uint16(screenHeight) || !aReader.skip(sizeof(qint32)) || !aReader.bytes(2, formats)
        || !aReader.skip(2))
        return false;
    // The two-point constructor takes inclusive corners, matching write: left 0 and right 9 give
    // back a width of 10.
    rect = QRect(QPoint(left, top), QPoint(right, bottom));
    // Only the first copy of the format byte is used; the second is not compared.
    pixelFormat = static_cast<quint8>(formats.at(0));
    return payloadLength >= 0;
}

// ---------------------------------------------------------------------------------------------------------------
QByteArray TFrameRecordEncoder::bmpOfImagePart(const QImage& aImage, const QRect& aRect)
{
    const QRect part = aRect.intersected(aImage.rect());
    // Any other format becomes RGB32, so every scanline below can be read as QRgb; ARGB32's alpha
    // is dropped by the copy.
    const QImage source = aImage.format() == QImage::Format_RGB32 || aImage.format() == QImage::Format_ARGB32
        ? aImage
        : aImage.convertToFormat(QImage::Format_RGB32);
    const int width = part.width();
    const int height = part.height();
    // Three bytes per pixel, rounded up to a multiple of 4: width 5 gives 15, then (15+3)&~3 = 16.
    const int rowBytes = (width * 3 + 3) & ~3;
    const qint64 imageBytes = qint64(rowBytes) * height;
    const qint64 fileBytes = BmpFileHeaderSize + BmpInfoHeaderSize + imageBytes;
    // The sizes are summed in 64 bits and capped at int's maximum, because the QByteArray below is
    // sized by an int.
    if (part.isEmpty() || fileBytes > std::numeric_limits<int>::max())
        return QByteArray();

    TWireWriter header(TByteOrder::LittleEndian);
    // Signature, file size, two zero reserved 16-bit fields written as one uint32, and the offset
    // of the pixels.
    header.bytes(QByteArrayLiteral("BM"))
        .uint32(static_cast<quint32>(fileBytes))
        .uint32(0)
        .uint32(BmpFileHeaderSize + BmpInfoHeaderSize);
    header.uint32(BmpInfoHeaderSize).int32(width).int32(height); // a positive height: rows bottom-up
    header.uint16(1).uint16(24).uint32(0).uint32(static_cast<quint32>(imageBytes)); // one plane, no compression
    header.int32(source.dotsPerMeterX() ? source.dotsPerMeterX() : DefaultDotsPerMeter);
    header.int32(source.dotsPerMeterY() ? source.dotsPerMeterY() : DefaultDotsPerMeter);
    header.uint32(0).uint32(0); // no colour table

    // Zero-filled, so the padding at the end of each row stays zero.
    QByteArray bmp(static_cast<int>(fileBytes), '\0');
    std::memcpy(bmp.data(), header.data().constData(), static_cast<size_t>(header.data().size()));
    auto* out = reinterpret_cast<uchar*>(bmp.data()) + header.data().size();
    for (int row = 0; row < height; ++row) {
        // Output row 0 is the part's bottom row: for a part with top 10 and height 3, rows 12, 11
        // and 10 are read.
        const auto* in = reinterpret_cast<const QRgb*>(source.constScanLine(part.bottom() - row)) + part.left();
        uchar* dst = out + static_cast<qint64>(row) * rowBytes;
        for (int x = 0; x < width; ++x) {
            const QRgb pixel = in[x];
            // QRgb keeps blue in its low byte, so shifts of 0, 8 and 16 give the blue, green, red
            // order that a 24-bit BMP stores.
            dst[0] = static_cast<uchar>(pixel);
            dst[1] = static_cast<uchar>(pixel >> 8);
            dst[2] = static_cast<uchar>(pixel >> 16);
            dst += 3;
        }
    }
    return bmp;
}

bool TFrameRecordEncoder::append(QByteArray& aBuffer, const QImage& aImage, const QRect& aRect,
                                 const QSize& aScreenSize)
{
    QByteArray payload;
    // Compression runs before the header is built, so a failure leaves aBuffer as it was.
    if (!TMyZLibCompressor::gzipCompress(bmpOfImagePart(aImage, aRect), payload, FrameCompressionLevel)
        || payload.isEmpty())
        return false;

    TFrameRecordHeader header;
    header.payloadLength = payload.size();
    header.rect = aRect;
    header.screenWidth = static_cast<quint16>(aScreenSize.width());
    header.screenHeight = static_cast<quint16>(aScreenSize.height());
    // Taken from aImage's depth, not from the RGB32 copy the BMP was made from.
    header.pixelFormat = static_cast<quint8>(TCommonUtils::intToPixelFormat(aImage.depth()));
    TWireWriter writer(TByteOrder::LittleEndian);
    header.write(writer);
    aBuffer.reserve(aBuffer.size() + TFrameRecordHeader::Size + payload.size());
    aBuffer.append(writer.data());
    aBuffer.append(payload);
    return true;
}
