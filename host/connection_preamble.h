// The connection preamble that opens every viewer connection: protocol version, cascade identifier, channel type.
#pragma once

#include <QByteArray>
#include <QtGlobal>

// Decodes what a peer has sent of its preamble so far, for the listener's gate (which only looks at the bytes)
// and the road (which reads them one field at a time): both judge a connection by the same rules. Every field is
// a big-endian 32-bit integer; a field is read only once all its bytes are there.
class TConnectionPreamble
{
public:
    static constexpr int FieldLength = 4;
    static constexpr int Length = 3 * FieldLength;
    // Lower versions are closed at once, without an answer; there is no upper bound.
    static constexpr quint32 MinProtocolVersion = 6;

    enum TVerdict {
        // Not all of it yet, and nothing refused so far.
        Incomplete,
        // The version is below the least one: the connection is closed.
        Refused,
        // All three fields are in, the version accepted.
        Whole,
    };

    // The first aLength bytes of the connection (more than the preamble is fine: only its bytes are looked at).
    TVerdict decode(const uchar* aBytes, int aLength);
    TVerdict decode(const QByteArray& aBytes)
    {
        return decode(reinterpret_cast<const uchar*>(aBytes.constData()), aBytes.size());
    }

    // Fields not decoded yet are 0.
    qint32 cascade() const { return fCascade; }
    qint32 channelType() const { return fChannelType; }

private:
    qint32 fCascade = 0;
    qint32 fChannelType = 0;
};
