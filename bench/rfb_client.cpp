// An RFB 3.8 client for the benchmarks, and its ZRLE decoder.
#include "rfb_client.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QPainter>
#include <QtEndian>

namespace qovbench {

namespace {

// ZRLE cuts each rectangle into 64×64 tiles, row by row from the top left; tiles on the right and
// bottom edges are cut to what is left of the rectangle.
constexpr int TileSize = 64;
// Plain bytes of one tile at most: the sub-encoding, the largest palette, and four bytes a pixel (a run of one in
// plain run-length coding).
constexpr qint64 MaxTilePlain = 1 + 127 * 3 + TileSize * TileSize * 4;
// A rectangle's compressed bytes, and a cursor's pixels and mask, at most.
constexpr quint32 MaxRectBytes = 64u << 20;

// Reads a big-endian 16-bit value at aAt; callers must first have read at least aAt + 2 bytes into
// aBytes.
quint16 word16(const QByteArray& aBytes, int aAt)
{
    return qFromBigEndian<quint16>(aBytes.constData() + aAt);
}

// Big-endian four bytes of aValue, the form each entry of SetEncodings takes on the wire.
QByteArray int32(qint32 aValue)
{
    QByteArray bytes(4, '\0');
    qToBigEndian<qint32>(aValue, bytes.data());
    return bytes;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
ZrleDecoder::ZrleDecoder()
{
    // One inflate stream serves the whole connection, because ZRLE keeps one zlib stream across
    // all rectangles; rectangles must therefore be decoded in the order they arrive, and a failed
    // init makes every later decode fail.
    fReady = inflateInit(&fZlib) == Z_OK;
}

ZrleDecoder::~ZrleDecoder()
{
    if (fReady)
        inflateEnd(&fZlib);
}

// Records the reason and returns false, so callers can write "return fail(...)"; each call
// replaces the previous reason.
bool ZrleDecoder::fail(const QString& aWhy)
{
    fError = aWhy;
    return false;
}

// The inflated size is bounded by the tile count: a 130×70 rectangle has 3×2 = 6 tiles, so at most
// 6 × 16766 plain bytes are accepted before any tile is drawn.
bool ZrleDecoder::decode(const QByteArray& aCompressed, const QRect& aRect, QImage& aPicture)
{
    if (!fReady)
        return fail(QStringLiteral("no zlib stream"));
    const qint64 tiles =
        qint64((aRect.width() + TileSize - 1) / TileSize) * ((aRect.height() + TileSize - 1) / TileSize);
    if (!inflateAll(aCompressed, tiles * MaxTilePlain))
        return false;
    fAt = 0;
    // right() and bottom() are inclusive, so for a rectangle at x 0 of width 130 the tiles start
    // at 0, 64 and 128, the last 2 pixels wide.
    for (int y = aRect.top(); y <= aRect.bottom(); y += TileSize) {
        for (int x = aRect.left(); x <= aRect.right(); x += TileSize) {
            if (!decodeTile(QRect(x, y, qMin(TileSize, aRect.right() + 1 - x), qMin(TileSize, aRect.bottom() + 1 - y)),
                            aPicture))
                return false;
        }
    }
    // The server flushes after each rectangle, so every inflated byte must belong to its tiles;
    // bytes left over mean the tiles were misread.
    if (fAt != fPlain.size())
        return fail(QStringLiteral("%1 plain bytes left after the tiles").arg(fPlain.size() - fAt));
    return true;
}

bool ZrleDecoder::inflateAll(const QByteArray& aCompressed, qint64 aLimit)
{
    fPlain.resize(0);
    fZlib.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aCompressed.constData()));
    fZlib.avail_in = uInt(aCompressed.size());
    for (;;) {
        const int done = fPlain.size();
        // The buffer grows by at least 64 KiB or by what is already there, but never past aLimit +
        // 1. With a limit of 100596: 65536 first, then 35061 more. If inflate fills even that last
        // byte, the next round has no room and fails.
        const int room = int(qMin<qint64>(qMax(64 * 1024, done), aLimit + 1 - done));
        if (room <= 0)
            return fail(QStringLiteral("more plain bytes than the rectangle's tiles can hold"));
        fPlain.resize(done + room);
        fZlib.next_out = reinterpret_cast<Bytef*>(fPlain.data() + done);
        fZlib.avail_out = uInt(room);
        // Z_BUF_ERROR only says no progress was possible this call, so it is not fatal by itself.
        const int result = inflate(&fZlib, Z_SYNC_FLUSH);
        // Trims the buffer back to the bytes inflate actually produced.
        fPlain.resize(done + room - int(fZlib.avail_out));
        if (result != Z_OK && result != Z_BUF_ERROR)
            return fail(QStringLiteral("inflate: %1").arg(result));
        // All input taken and room left over: the server's flush point is reached.
        if (fZlib.avail_in == 0 && fZlib.avail_out > 0)
            return true;
        // Input and output room both left, yet no progress: the stream is stuck, and looping again
        // would never end.
        if (result == Z_BUF_ERROR && fZlib.avail_in > 0 && fZlib.avail_out > 0)
            return fail(QStringLiteral("inflate made no progress"));
    }
}

// With the 32-bit depth-24 format asked for in connectTo, ZRLE sends three bytes a pixel: blue,
// green, red, matching the shifts 0, 8 and 16 and the 0xAARRGGBB layout of Format_RGB32, with
// alpha forced opaque.
bool ZrleDecoder::takePixel(quint32& aPixel)
{
    // A compressed pixel: the three low bytes of the 32-bit little-endian pixel.
    if (fPlain.size() - fAt < 3)
        return fail(QStringLiteral("a tile ends inside a pixel"));
    const auto* at = reinterpret_cast<const uchar*>(fPlain.constData()) + fAt;
    aPixel = 0xFF000000u | quint32(at[0]) | quint32(at[1]) << 8 | quint32(at[2]) << 16;
    fAt += 3;
    return true;
}

// For example bytes 255 then 10 give 1 + 255 + 10 = 266. The limit is only checked after a 255, so
// a final byte can overshoot it; put() rejects any run longer than the tile's remaining pixels.
bool ZrleDecoder::takeRunLength(int& aLength)
{
    // One plus the sum of its bytes; each 255 says another byte follows.
    aLength = 1;
    for (;;) {
        if (fAt >= fPlain.size())
            return fail(QStringLiteral("a tile ends inside a run length"));
        const uchar part = uchar(fPlain.at(fAt++));
        aLength += part;
        if (part != 255)
            return true;
        if (aLength > TileSize * TileSize)
            return fail(QStringLiteral("a run longer than a tile"));
    }
}

// Sub-encodings: 0 raw, 1 solid, 2 to 16 packed palette, 128 plain run-length, 130 to 255 palette
// run-length; 17 to 127 and 129 are rejected.
bool ZrleDecoder::decodeTile(const QRect& aTile, QImage& aPicture)
{
    if (fAt >= fPlain.size())
        return fail(QStringLiteral("a tile is missing"));
    const int kind = uchar(fPlain.at(fAt++));
    const int count = aTile.width() * aTile.height();
    int painted = 0;
    // Paints aRun pixels in row-major order inside the tile, turning the running count into a row
    // (painted / width) and a column (painted % width).
    auto put = [&](quint32 aPixel, int aRun) {
        if (aRun > count - painted)
            return fail(QStringLiteral("a run past the end of its tile"));
        for (; aRun > 0; --aRun, ++painted) {
            auto* line = reinterpret_cast<quint32*>(aPicture.scanLine(aTile.y() + painted / aTile.width()));
            line[aTile.x() + painted % aTile.width()] = aPixel;
        }
        return true;
    };
    // 128 entries cover the largest palette, 127 colours from kind 255.
    quint32 palette[128];
    // For example kind 131 has 3 colours, kind 5 has 5, and kinds 0, 1 and 128 have none.
    const int paletteSize = kind >= 130 ? kind - 128 : (kind >= 2 && kind <= 16 ? kind : 0);
    for (int i = 0; i < paletteSize; ++i) {
        if (!takePixel(palette[i]))
            return false;
    }
    quint32 pixel = 0;
    if (kind == 0) { // raw
        while (painted < count) {
            if (!takePixel(pixel) || !put(pixel, 1))
                return false;
        }
    } else if (kind == 1) { // solid
        // One pixel fills the whole tile.
        return takePixel(pixel) && put(pixel, count);
    } else if (kind <= 16) { // packed palette: 1, 2 or 4 bits an index, each row from a new byte
        // Two colours take 1 bit an index, three or four take 2, five to sixteen take 4. A
        // 13-pixel row at 2 bits needs (26 + 7) / 8 = 4 bytes.
        const int bits = kind == 2 ? 1 : (kind <= 4 ? 2 : 4);
        const int rowBytes = (aTile.width() * bits + 7) / 8;
        // Checked for the whole tile up front, so the row reads below stay inside fPlain.
        if (fPlain.size() - fAt < rowBytes * aTile.height())
            return fail(QStringLiteral("a packed tile is cut short"));
        for (int y = 0; y < aTile.height(); ++y) {
            const auto* row = reinterpret_cast<const uchar*>(fPlain.constData()) + fAt + y * rowBytes;
            for (int x = 0; x < aTile.width(); ++x) {
                const int bit = x * bits;
                // Indices are packed from the high bits down: at 2 bits, x = 3 is bit 6, shifted
                // by 8 − 2 − 6 = 0, so the lowest two bits.
                const int index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
                if (index >= paletteSize)
                    return fail(QStringLiteral("a palette index past the palette"));
                if (!put(palette[index], 1))
                    return false;
            }
        }
        // The packed rows are read in place and only skipped over once the whole tile is drawn.
        fAt += rowBytes * aTile.height();
    } else if (kind == 128) { // plain run-length
        int run = 0;
        while (painted < count) {
            if (!takePixel(pixel) || !takeRunLength(run) || !put(pixel, run))
                return false;
        }
    } else if (kind >= 130) { // palette run-length: an index, with a run length when its top bit is set
        // Each byte is an index into the palette; its top bit set means a run length follows,
        // otherwise it is a single pixel.
        int run = 1;
        while (painted < count) {
            if (fAt >= fPlain.size())
                return fail(QStringLiteral("a palette run tile is cut short"));
            const int index = uchar(fPlain.at(fAt++));
            run = 1;
            if ((index & 0x80) && !takeRunLength(run))
                return false;
            if ((index & 0x7F) >= paletteSize)
                return fail(QStringLiteral("a palette index past the palette"));
            if (!put(palette[index & 0x7F], run))
                return false;
        }
    } else {
        // Kinds 17 to 127 and 129 reach here; the tile's palette, if any, has already been
        // consumed.
        return fail(QStringLiteral("unknown sub-encoding %1").arg(kind));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
bool RfbClient::fail(const QString& aWhy)
{
    // Only the first reason is kept, so the cause is not hidden by later wrappers; after a failed
    // read, for example, the "ZRLE:" message at the end of readRect is dropped.
    if (fFailure.isEmpty())
        fFailure = aWhy;
    return false;
}

// The handshake runs strictly in order: version, security types, security result, ClientInit,
// ServerInit, then the client's format, encodings, pointer and first request. Any failure stops it
// with the reason in fFailure.
bool RfbClient::connectTo(quint16 aPort, const QPoint& aPointer, int aTimeoutMs)
{
    fSocket.connectToHost(QHostAddress::LocalHost, aPort);
    if (!fSocket.waitForConnected(aTimeoutMs))
        return fail(QStringLiteral("no connection"));
    fSocket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QByteArray bytes;
    if (!read(12, bytes))
        return false;
    // The greeting is "RFB 003.xxx\n"; the three digits at offset 8 are the minor version, and
    // anything below 8 is refused.
    if (!bytes.startsWith("RFB 003.") || bytes.mid(8, 3).toInt() < 8)
        return fail(QStringLiteral("protocol %1").arg(QString::fromLatin1(bytes.trimmed())));
    if (!write("RFB 003.008\n") || !read(1, bytes))
        return false;
    // The security types offered; none at all is a refusal with a reason.
    const int types = uchar(bytes.at(0));
    // A count of zero is followed by a reason string, which is not read here.
    if (types == 0)
        return fail(QStringLiteral("the server refused the connection"));
    if (!read(types, bytes))
        return false;
    if (!bytes.contains(char(1)))
        return fail(QStringLiteral("no security type None offered"));
    if (!write(QByteArray(1, char(1))) || !read(4, bytes))
        return false;
    if (qFromBigEndian<quint32>(bytes.constData()) != 0)
        return fail(QStringLiteral("security handshake failed"));
    // A shared session; the server answers with its framebuffer's size, pixel format and name.
    if (!write(QByteArray(1, char(1))) || !read(24, bytes))
        return false;
    const int width = word16(bytes, 0);
    const int height = word16(bytes, 2);
    const quint32 nameLength = qFromBigEndian<quint32>(bytes.constData() + 20);
    // ServerInit carries width and height at bytes 0 and 2, the server's pixel format in bytes 4
    // to 19, and the name length at 20. The size and length limits bound the picture and the name
    // read that follow.
    if (width == 0 || height == 0 || width > 16384 || height > 16384 || nameLength > 4096)
        return fail(QStringLiteral("server init %1x%2, name of %3 bytes").arg(width).arg(height).arg(nameLength));
    if (!read(nameLength, bytes))
        return false;
    fPicture = QImage(width, height, QImage::Format_RGB32);
    fPicture.fill(Qt::black);
    // SetPixelFormat: 32 bits a pixel, depth 24, little-endian, true colour, 8 bits each: red at 16, green at 8,
    // blue at 0.
    QByteArray format(20, '\0');
    // Byte 0 is message type 0 (SetPixelFormat), bytes 1 to 3 are padding, byte 6 left at 0 means
    // little-endian, and byte 7 set means true colour.
    format[4] = 32;
    format[5] = 24;
    format[7] = 1;
    qToBigEndian<quint16>(255, format.data() + 8);
    qToBigEndian<quint16>(255, format.data() + 10);
    qToBigEndian<quint16>(255, format.data() + 12);
    format[14] = 16;
    format[15] = 8;
    format[16] = 0;
    // SetEncodings, in the order of preference.
    const QList<qint32> encodings {EncodingZrle, EncodingCopyRect, EncodingRaw, EncodingCursor, EncodingDesktopSize};
    QByteArray setEncodings(4, '\0');
    // Message type 2, a padding byte, then the count and the four-byte encodings.
    setEncodings[0] = 2;
    qToBigEndian<quint16>(quint16(encodings.size()), setEncodings.data() + 2);
    for (const qint32 encoding : encodings)
        setEncodings += int32(encoding);
    // PointerEvent: no button, where the pointer is.
    QByteArray pointer(6, '\0');
    // Message type 5 with button mask 0, so the server knows the pointer position without any
    // click.
    pointer[0] = 5;
    qToBigEndian<quint16>(quint16(aPointer.x()), pointer.data() + 2);
    qToBigEndian<quint16>(quint16(aPointer.y()), pointer.data() + 4);
    // The first request is non-incremental, so the server sends the whole screen.
    return write(format) && write(setEncodings) && write(pointer) && requestUpdate(false);
}

// Space-separated "encoding:count" pairs for every rectangle read so far, pseudo-encodings
// included.
QString RfbClient::encodingsSeen() const
{
    QStringList seen;
    for (auto it = fSeen.cbegin(); it != fSeen.cend(); ++it)
        seen.append(QStringLiteral("%1:%2").arg(it.key()).arg(it.value()));
    return seen.join(QLatin1Char(' '));
}

// Message type 3; x and y stay 0 and the size is the current picture's, so after a desktop resize
// the request covers the new size.
bool RfbClient::requestUpdate(bool aIncremental)
{
    QByteArray request(10, '\0');
    request[0] = 3;
    request[1] = aIncremental ? 1 : 0;
    qToBigEndian<quint16>(quint16(fPicture.width()), request.data() + 6);
    qToBigEndian<quint16>(quint16(fPicture.height()), request.data() + 8);
    return write(request);
}

// Waits in slices of at most 5 ms and tests aDone between messages. A message once begun is read
// to its end under read()'s own deadline, so the call can run past aTimeoutMs.
bool RfbClient::pumpUntil(const std::function<bool()>& aDone, int aTimeoutMs)
{
    const QDeadlineTimer deadline(aTimeoutMs);
    while (!aDone()) {
        if (!fFailure.isEmpty() || deadline.hasExpired())
            return false;
        if (fSocket.bytesAvailable() == 0
            && !fSocket.waitForReadyRead(int(qBound<qint64>(1, deadline.remainingTime(), 5)))) {
            if (fSocket.state() != QAbstractSocket::ConnectedState)
                return fail(QStringLiteral("the server closed the connection"));
            continue;
        }
        if (!readMessage())
            return false;
    }
    return true;
}

// Blocks until everything queued is sent, allowing 10 s for each wait.
bool RfbClient::write(const QByteArray& aBytes)
{
    fSocket.write(aBytes);
    while (fSocket.bytesToWrite() > 0) {
        if (!fSocket.waitForBytesWritten(10000))
            return fail(QStringLiteral("cannot write to the server"));
    }
    return true;
}

// Returns exactly aCount bytes, waiting up to 20 s in total; every byte read is added to fBytes.
bool RfbClient::read(qint64 aCount, QByteArray& aBytes)
{
    const QDeadlineTimer deadline(20000);
    while (fSocket.bytesAvailable() < aCount) {
        if (deadline.hasExpired())
            return fail(QStringLiteral("the server sent %1 of %2 bytes").arg(fSocket.bytesAvailable()).arg(aCount));
        if (!fSocket.waitForReadyRead(50) && fSocket.state() != QAbstractSocket::ConnectedState)
            return fail(QStringLiteral("the server closed the connection"));
    }
    aBytes = fSocket.read(aCount);
    fBytes += aCount;
    return true;
}

bool RfbClient::readMessage()
{
    QByteArray bytes;
    if (!read(1, bytes))
        return false;
    switch (bytes[0]) {
    case 0: // FramebufferUpdate
        return readUpdate();
    case 1: // SetColourMapEntries: not used with true colour, read over
        // Padding, the first colour, then at offset 3 the number of colours, six bytes each.
        return read(5, bytes) && read(qint64(word16(bytes, 3)) * 6, bytes);
    case 2: // Bell
        return true;
    case 3: { // ServerCutText
        if (!read(7, bytes))
            return false;
        const quint32 length = qFromBigEndian<quint32>(bytes.constData() + 3);
        return length <= MaxRectBytes ? read(length, bytes) : fail(QStringLiteral("cut text of %1 bytes").arg(length));
    }
    default:
        return fail(QStringLiteral("message type %1").arg(int(uchar(bytes[0]))));
    }
}

bool RfbClient::readUpdate()
{
    QByteArray bytes;
    if (!read(3, bytes))
        return false;
    // A padding byte, then the rectangle count.
    const int rects = word16(bytes, 1);
    int painted = 0;
    for (int i = 0; i < rects; ++i) {
        if (!read(12, bytes))
            return false;
        const QRect rect(word16(bytes, 0), word16(bytes, 2), word16(bytes, 4), word16(bytes, 6));
        const qint32 encoding = qFromBigEndian<qint32>(bytes.constData() + 8);
        // Every rectangle is counted, painted or not, for encodingsSeen.
        ++fSeen[encoding];
        if (!readRect(rect, encoding))
            return false;
        // Negative encoding numbers are RFB pseudo-encodings (cursor, desktop size), which paint
        // nothing.
        painted += encoding >= 0 ? 1 : 0;
    }
    // The next request goes out before anything else is done, as a viewer's would.
    if (!requestUpdate(true))
        return false;
    // fUpdates and fOnUpdate see only updates that painted at least one rectangle, and they run
    // after the next request has gone out.
    if (painted > 0) {
        ++fUpdates;
        if (fOnUpdate)
            fOnUpdate();
    }
    return true;
}

bool RfbClient::readRect(const QRect& aRect, qint32 aEncoding)
{
    QByteArray bytes;
    if (aEncoding == EncodingDesktopSize) {
        // The rectangle's size is the new desktop size; the old picture is kept at the top left
        // and the rest is black.
        if (aRect.width() == 0 || aRect.height() == 0 || aRect.width() > 16384 || aRect.height() > 16384)
            return fail(QStringLiteral("desktop size %1x%2").arg(aRect.width()).arg(aRect.height()));
        QImage resized(aRect.size(), QImage::Format_RGB32);
        resized.fill(Qt::black);
        QPainter(&resized).drawImage(0, 0, fPicture);
        fPicture = resized;
        return true;
    }
    if (aEncoding == EncodingCursor) {
        // Four bytes for each cursor pixel plus a one-bit mask padded to whole bytes a row: 16×16
        // gives 1024 + 2 × 16 = 1056 bytes, read and dropped.
        const qint64 length =
            qint64(aRect.width()) * aRect.height() * 4 + qint64((aRect.width() + 7) / 8) * aRect.height();
        return length <= MaxRectBytes ? read(length, bytes) : fail(QStringLiteral("a cursor of %1 bytes").arg(length));
    }
    // Checked before any pixel is written, so every encoding below draws only inside fPicture.
    if (!fPicture.rect().contains(aRect))
        return fail(QStringLiteral("rectangle %1,%2 %3x%4 outside the screen")
                        .arg(aRect.x())
                        .arg(aRect.y())
                        .arg(aRect.width())
                        .arg(aRect.height()));
    if (aRect.isEmpty())
        return true;
    switch (aEncoding) {
    case EncodingRaw: {
        if (!read(qint64(aRect.width()) * aRect.height() * 4, bytes))
            return false;
        const auto* from = reinterpret_cast<const quint32*>(bytes.constData());
        for (int y = 0; y < aRect.height(); ++y) {
            // Pixels arrive in the little-endian 32-bit format set in connectTo; alpha is forced
            // opaque.
            auto* to = reinterpret_cast<quint32*>(fPicture.scanLine(aRect.y() + y)) + aRect.x();
            for (int x = 0; x < aRect.width(); ++x)
                to[x] = 0xFF000000u | qFromLittleEndian(from[y * aRect.width() + x]);
        }
        return true;
    }
    case EncodingCopyRect: {
        if (!read(4, bytes))
            return false;
        const QRect source(QPoint(word16(bytes, 0), word16(bytes, 2)), aRect.size());
        if (!fPicture.rect().contains(source))
            return fail(QStringLiteral("a copy from outside the screen"));
        // The source is copied out first, so an overlapping source and destination still give the
        // source as it was.
        const QImage block = fPicture.copy(source);
        QPainter painter(&fPicture);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(aRect.topLeft(), block);
        return true;
    }
    case EncodingZrle: {
        if (!read(4, bytes))
            return false;
        const quint32 length = qFromBigEndian<quint32>(bytes.constData());
        if (length > MaxRectBytes)
            return fail(QStringLiteral("a ZRLE rectangle of %1 bytes").arg(length));
        // The compressed bytes are length-prefixed; decoding paints straight into fPicture.
        return (read(length, bytes) && fZrle.decode(bytes, aRect, fPicture))
            || fail(QStringLiteral("ZRLE: %1").arg(fZrle.error()));
    }
    default:
        // The server sent an encoding outside the list given in SetEncodings.
        return fail(QStringLiteral("encoding %1, which was not asked for").arg(aEncoding));
    }
}

} // namespace qovbench
