// The work-process channel's words, blocks and records on one connection.
#include "work_channel.h"

#include "my_socket_base.h"
#include "wire_format.h"

bool TWorkChannel::readWord(qint32& aValue)
{
    return fSocket.readInt32(aValue, TByteOrder::BigEndian);
}

bool TWorkChannel::readWord(quint32& aValue)
{
    return fSocket.readInt32(aValue, TByteOrder::BigEndian);
}

bool TWorkChannel::writeWord(qint32 aValue)
{
    return fSocket.writeInt32(aValue, TByteOrder::BigEndian);
}

bool TWorkChannel::readBlock(QByteArray& aBlock, qint32 aMinLength, qint32 aMaxLength)
{
    qint32 length = 0;
    if (!readWord(length) || length < aMinLength || length > aMaxLength)
        return false;
    return fSocket.readData(length, aBlock);
}

bool TWorkChannel::writeBlock(const QByteArray& aBlock)
{
    TWireWriter writer(TByteOrder::BigEndian);
    writer.int32(aBlock.size()).bytes(aBlock);
    return fSocket.writeData(writer.take());
}

bool TWorkChannel::writeRecord(qint32 aKind, const QByteArray& aBlock)
{
    TWireWriter writer(TByteOrder::BigEndian);
    writer.int32(aKind).int32(aBlock.size()).bytes(aBlock);
    return fSocket.writeData(writer.take());
}

bool TWorkChannel::readInputRecord(TInputStreamRecord& aRecord)
{
    aRecord = TInputStreamRecord();
    if (!readWord(aRecord.kind))
        return false;
    switch (aRecord.kind) {
    case InputRecords:
    case InputViewerData:
    case InputHostMessage: {
        qint32 length = 0;
        if (!readWord(length) || length < 0 || length > MaxBlockLength)
            return false;
        // An empty block is consumed without an answer.
        aRecord.hasBlock = length > 0;
        return length == 0 || fSocket.readData(length, aRecord.block);
    }
    default:
        // A keep-alive carries nothing; an unknown kind is skipped with nothing more read.
        return true;
    }
}

bool TWorkChannel::hasEnded() const
{
    return fSocket.isPeerClosed() || fSocket.isTerminated() || !fSocket.isConnected();
}

bool TWorkChannel::awaitRecord(const std::function<bool()>& aEnded)
{
    const auto giveUp = [&] { return hasEnded() || (aEnded && aEnded()); };
    if (giveUp())
        return false;
    // One wait: the first byte, the peer's close, the connection's end or the read time-out ends it, and so does
    // whatever makes aEnded true, since its cause wakes the socket's waiters.
    return fSocket.checkForDataOnSource(qMax(fSocket.readTimeout(), 1), giveUp);
}
