// The capture thread's hand-off: the frame buffer of frame records and the three semaphores that pace it.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QRecursiveMutex>
#include <QRect>
#include <QSemaphore>
#include <QSize>
#include <QThread>

class TScreenCapture : public QThread
{
    Q_OBJECT
public:
    // Size of the header in front of every frame record's payload.
    static constexpr int FrameHeaderSize = 36;

    explicit TScreenCapture(QObject* aParent = nullptr);

    // A frame record was appended and can be taken (at most one permit).
    QSemaphore fFrameReady;
    // The screen stream took the frame buffer (at most one permit).
    QSemaphore fFrameTaken;
    // Something happened that makes a new capture worthwhile, e.g. a click (at most one permit).
    QSemaphore fWake;
    // Whole frame records: appended by the capture thread, taken by the screen stream, under fBufferLock.
    QByteArray fFrameBuffer;
    QRecursiveMutex fBufferLock;

    // Releases one permit unless the semaphore already holds one, so that none collects more than one.
    static void releaseOnce(QSemaphore& aSemaphore);

    // Requests interruption and wakes the loop from its waits for a wake or for the stream, so it ends at once.
    void requestStop();

    // Appends one frame record for the part aRect of aImage (image coordinates, also the screen coordinates the
    // header carries): the 36-byte header and the zlib stream of that part as a 24-bit BMP. False when compression
    // fails; aBuffer is then unchanged.
    static bool appendFrameRecord(QByteArray& aBuffer, const QImage& aImage, const QRect& aRect,
                                  const QSize& aScreenSize);
    // The part aRect of an RGB32 image in the BMP file format at 24 bits per pixel (rows bottom-up, padded to 4).
    static QByteArray bmpOfImagePart(const QImage& aImage, const QRect& aRect);

protected:
    void run() override;
};
