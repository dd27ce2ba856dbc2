// An RFB 3.8 client (RFC 6143) for the benchmarks: no security, 32-bit true colour, and the encodings a desktop
// viewer asks for (ZRLE first, CopyRect, Raw, the Cursor and DesktopSize pseudo-encodings); every rectangle is
// decoded into the client's own picture and every byte the server sends is counted.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QMap>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QTcpSocket>

#include <functional>

#include <zlib.h>

namespace qovbench {

// The pixels of ZRLE rectangles (RFC 6143, 7.7.6): one zlib stream for the whole connection, 64x64 tiles of
// compressed pixels, raw, solid, packed-palette or run-length coded.
class ZrleDecoder
{
public:
    ZrleDecoder();
    ~ZrleDecoder();
    ZrleDecoder(const ZrleDecoder&) = delete;
    ZrleDecoder& operator=(const ZrleDecoder&) = delete;

    // Paints the rectangle aRect of aPicture (RGB32) from the compressed bytes that followed its length; false,
    // with the reason in error(), when they are not a whole, valid rectangle.
    bool decode(const QByteArray& aCompressed, const QRect& aRect, QImage& aPicture);
    QString error() const { return fError; }

private:
    bool inflateAll(const QByteArray& aCompressed, qint64 aLimit);
    bool decodeTile(const QRect& aTile, QImage& aPicture);
    bool takePixel(quint32& aPixel);
    bool takeRunLength(int& aLength);
    bool fail(const QString& aWhy);

    z_stream fZlib {};
    bool fReady = false;
    QByteArray fPlain;
    int fAt = 0;
    QString fError;
};

class RfbClient
{
public:
    static constexpr qint32 EncodingRaw = 0;
    static constexpr qint32 EncodingCopyRect = 1;
    static constexpr qint32 EncodingZrle = 16;
    static constexpr qint32 EncodingCursor = -239;
    static constexpr qint32 EncodingDesktopSize = -223;

    // The handshake with the server on loopback port aPort, up to the first (whole-screen) update request; the
    // pointer is reported at aPointer first, as a viewer reports it once the mouse is over its window (a server may
    // draw the pointer into the picture until it knows the viewer shows it).
    bool connectTo(quint16 aPort, const QPoint& aPointer, int aTimeoutMs);
    // Reads and decodes messages until aDone holds (looked at after each message); false when the time ran out or
    // the connection failed (see failure()). After every update a new incremental request is sent at once.
    bool pumpUntil(const std::function<bool()>& aDone, int aTimeoutMs);
    // Called after every update that held a rectangle, its pixels painted.
    void setOnUpdate(std::function<void()> aOnUpdate) { fOnUpdate = std::move(aOnUpdate); }

    const QImage& picture() const { return fPicture; }
    int updates() const { return fUpdates; }
    qint64 bytesRead() const { return fBytes; }
    QString failure() const { return fFailure; }
    // How many rectangles of each encoding arrived, as "16:120 1:3".
    QString encodingsSeen() const;

private:
    bool fail(const QString& aWhy);
    bool write(const QByteArray& aBytes);
    bool read(qint64 aCount, QByteArray& aBytes);
    bool requestUpdate(bool aIncremental);
    bool readMessage();
    bool readUpdate();
    bool readRect(const QRect& aRect, qint32 aEncoding);

    QTcpSocket fSocket;
    QImage fPicture;
    ZrleDecoder fZrle;
    std::function<void()> fOnUpdate;
    QMap<qint32, int> fSeen;
    int fUpdates = 0;
    qint64 fBytes = 0;
    QString fFailure;
};

} // namespace qovbench
