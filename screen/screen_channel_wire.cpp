// The viewer screen channel's wire format: the viewer's messages, the host's messages, frame chunks.
#include "screen_channel_wire.h"

#include "frame_record.h"
#include "wire_format.h"

// Checks the count against the bytes left (fBytes.size() - fAt) rather than adding it to fAt, and
// rejects negative counts. A failed read leaves aBytes empty and the position unmoved: with 10
// bytes and fAt at 8, asking for 3 fails and asking for 2 succeeds.
bool TBufferByteSource::read(qint64 aCount, QByteArray& aBytes)
{
    aBytes.clear();
    if (aCount < 0 || aCount > fBytes.size() - fAt)
        return false;
    aBytes = fBytes.mid(fAt, static_cast<int>(aCount));
    fAt += static_cast<int>(aCount);
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
bool TScreenChannelReader::readInt32(qint32& aValue)
{
    QByteArray bytes;
    if (!fSource.read(sizeof(qint32), bytes) || bytes.size() != int(sizeof(qint32)))
        return false;
    aValue = TWireReader::decode<qint32>(bytes.constData(), TByteOrder::BigEndian);
    return true;
}

bool TScreenChannelReader::readPayload(QByteArray& aPayload, bool& aPresent)
{
    qint32 length = 0;
    if (!readInt32(length) || length > MaxPayloadLength)
        return false;
    // Zero and negative lengths both mean no payload, and nothing more is read for them. A length
    // above MaxPayloadLength has already failed before any payload bytes are read.
    aPresent = length >= 1;
    return !aPresent || fSource.read(length, aPayload);
}

bool TScreenChannelReader::readNext(TViewerMessageHandler& aHandler)
{
    qint32 type = 0;
    if (!readInt32(type))
        return false;
    // Types 4, 13 and 14 carry a length and a payload, 6 and 8 carry one int32, and 5, 12 and
    // every other type carry nothing. Reading exactly these bytes keeps the stream aligned on the
    // next message's type.
    switch (type) {
    case InputRecords:
    case ViewerMessage:
    case ViewerData: {
        QByteArray payload;
        bool present = false;
        if (!readPayload(payload, present))
            return false;
        if (!present)
            return aHandler.onIgnored(type);
        if (type == InputRecords)
            return aHandler.onInputRecords(payload);
        return type == ViewerMessage ? aHandler.onViewerMessage(payload) : aHandler.onViewerData(payload);
    }
    case EndInput:
        return aHandler.onEndInput();
    case InputBlock:
    case Ignored8: {
        qint32 value = 0;
        if (!readInt32(value))
            return false;
        // Type 8's value is read only so the stream stays aligned; it is then ignored.
        return type == InputBlock ? aHandler.onInputBlock(value) : aHandler.onIgnored(type);
    }
    case FrameAck:
        return aHandler.onFrameAck();
    default:
        // Nothing follows the types without a meaning here.
        return aHandler.onIgnored(type);
    }
}

// ---------------------------------------------------------------------------------------------------------------
QByteArray TViewerMessageWriter::frameBegin()
{
    return TWireWriter::encode<qint32>(FrameBegin, TByteOrder::BigEndian);
}

QByteArray TViewerMessageWriter::noFrame()
{
    return TWireWriter::encode<qint32>(NoFrame, TByteOrder::BigEndian);
}

QByteArray TViewerMessageWriter::withEnvelope(THostType aType, const QByteArray& aEnvelope)
{
    TWireWriter writer(TByteOrder::BigEndian);
    // For example, type 2 with a 100-byte envelope gives 4 + 4 + 100 = 108 bytes.
    writer.int32(aType).int32(aEnvelope.size()).bytes(aEnvelope);
    return writer.take();
}

// ---------------------------------------------------------------------------------------------------------------
bool TFrameChunker::split(const QByteArray& aRecords, QList<QByteArray>& aChunks, int aThreshold)
{
    aChunks.clear();
    QList<QByteArray> chunks;
    // Frame records are little-endian, unlike the channel's big-endian integers.
    TWireReader reader(aRecords, TByteOrder::LittleEndian);
    qint64 chunkStart = 0;
    while (!reader.atEnd()) {
        TFrameRecordHeader header;
        if (!header.read(reader) || !reader.skip(header.payloadLength))
            return false;
        const qint64 chunkEnd = reader.position();
        // With the default threshold and records of 30000, 20000 and 5000 bytes, the first chunk
        // closes at 50000 bytes and the last record forms its own 5000-byte chunk. Empty aRecords
        // gives no chunks and true.
        if (chunkEnd - chunkStart > aThreshold || reader.atEnd()) {
            chunks.append(aRecords.mid(static_cast<int>(chunkStart), static_cast<int>(chunkEnd - chunkStart)));
            chunkStart = chunkEnd;
        }
    }
    // Chunks are gathered locally, so a failure part way through leaves aChunks as cleared above.
    aChunks = chunks;
    return true;
}
