// The frame record that the capture writes and the host groups into chunks: its 36-byte header, and the record of
// one changed part of the screen.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QSize>

class TWireReader;
class TWireWriter;

// The header in front of every record's payload, all fields little-endian: int32 0, int32 payload length, int32
// left, top, right and bottom of the rectangle (inclusive, screen coordinates), 16-bit width and height of the
// screen, int32 0, the pixel format twice as one byte each, two bytes 0. Both ends read and write it only here.
struct TFrameRecordHeader
{
    static constexpr int Size = 36;

    qint32 payloadLength = 0;
    QRect rect;
    quint16 screenWidth = 0;
    quint16 screenHeight = 0;
    quint8 pixelFormat = 0;

    // The 36 bytes, to a little-endian writer.
    void write(TWireWriter& aWriter) const;
    // The next 36 bytes of a little-endian reader. False when fewer remain or the payload length is negative;
    // the zero fields are read past, not checked (the host only groups records, it does not judge them).
    bool read(TWireReader& aReader);
};

// Encodes one part of a captured image as a frame record.
class TFrameRecordEncoder
{
public:
    // Appends the record of the part aRect of aImage (image coordinates, also the screen coordinates the header
    // carries): the header and the zlib stream of that part as a 24-bit BMP. False when compression fails; aBuffer
    // is then unchanged.
    static bool append(QByteArray& aBuffer, const QImage& aImage, const QRect& aRect, const QSize& aScreenSize);
    // The part aRect of an RGB32 image in the BMP file format at 24 bits per pixel (rows bottom-up, padded to 4).
    static QByteArray bmpOfImagePart(const QImage& aImage, const QRect& aRect);
};
