// The viewer screen channel after its opening: the viewer's messages read from bytes, the host's messages built
// as bytes, and the split of a frame into chunks of whole frame records.
#pragma once

#include <QByteArray>
#include <QList>

// Where the reader takes its bytes from: exactly the count asked for, or failure.
class TViewerByteSource
{
public:
    virtual ~TViewerByteSource() = default;
    virtual bool read(qint64 aCount, QByteArray& aBytes) = 0;
};

// Bytes already at hand, read front to back.
class TBufferByteSource : public TViewerByteSource
{
public:
    explicit TBufferByteSource(const QByteArray& aBytes) : fBytes(aBytes) {}
    bool read(qint64 aCount, QByteArray& aBytes) override;
    bool atEnd() const { return fAt >= fBytes.size(); }

private:
    const QByteArray fBytes;
    int fAt = 0;
};

// What the reader hands on, one call per message. A call that returns false ends the channel's input.
class TViewerMessageHandler
{
public:
    virtual ~TViewerMessageHandler() = default;
    // 4: the envelope of the zlib stream of input records.
    virtual bool onInputRecords(const QByteArray& aSealed) = 0;
    // 5: the viewer ends its input.
    virtual bool onEndInput() = 0;
    // 6: input is blocked while aValue is not 0.
    virtual bool onInputBlock(qint32 aValue) = 0;
    // 12: the viewer has taken a frame.
    virtual bool onFrameAck() = 0;
    // 13: the envelope of a message document.
    virtual bool onViewerMessage(const QByteArray& aEnvelope) = 0;
    // 14: the envelope of viewer data.
    virtual bool onViewerData(const QByteArray& aEnvelope) = 0;
    // 8 (its value read past), 7, 9 to 11, every type below 4 or above 14, and 4, 13 and 14 with a length
    // below 1 (nothing more read).
    virtual bool onIgnored(qint32 aType) { Q_UNUSED(aType) return true; }
};

// Decodes the viewer's messages from its byte stream. Every integer is a big-endian int32.
class TScreenChannelReader
{
public:
    enum TViewerType : qint32 {
        InputRecords = 4,
        EndInput = 5,
        InputBlock = 6,
        Ignored8 = 8,
        FrameAck = 12,
        ViewerMessage = 13,
        ViewerData = 14,
    };
    // The longest payload of a type 4, 13 or 14 accepted; a viewer's input and messages are far smaller, and a
    // longer one ends the channel before anything is allocated for it.
    static constexpr qint32 MaxPayloadLength = 1024 * 1024;

    explicit TScreenChannelReader(TViewerByteSource& aSource) : fSource(aSource) {}

    // Reads one whole message and hands it to aHandler. False when the channel's input ends: a failed read, a
    // payload length past the bound, or a handler that says so.
    bool readNext(TViewerMessageHandler& aHandler);

private:
    bool readInt32(qint32& aValue);
    // The length and the payload of types 4, 13 and 14; aPresent is false for a length below 1.
    bool readPayload(QByteArray& aPayload, bool& aPresent);

    TViewerByteSource& fSource;
};

// The host's messages to the viewer, each as the bytes of one write. Every integer is a big-endian int32.
class TViewerMessageWriter
{
public:
    enum THostType : qint32 { FrameChunk = 2, NoFrame = 3, FrameBegin = 12, HostMessage = 13, HostData = 14 };

    static QByteArray frameBegin();
    static QByteArray noFrame();
    // Types 2, 13 and 14: the type, the envelope's length and the envelope.
    static QByteArray withEnvelope(THostType aType, const QByteArray& aEnvelope);
};

// Groups the frame records of one frame into chunks of whole records: a chunk is closed as soon as it has grown
// beyond the threshold, so it exceeds it by one record at most.
class TFrameChunker
{
public:
    static constexpr int ChunkThreshold = 40960;

    // False, with no chunks, when a record's header or payload would run past the end of aRecords or its payload
    // length is negative: such a buffer is never walked past its end.
    static bool split(const QByteArray& aRecords, QList<QByteArray>& aChunks,
                      int aThreshold = ChunkThreshold);
};
