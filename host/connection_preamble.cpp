// TConnectionPreamble: the three fields decoded from what has arrived, the version judged as soon as it is in.
#include "connection_preamble.h"

#include <QtEndian>

#include <algorithm>

TConnectionPreamble::TVerdict TConnectionPreamble::decode(const uchar* aBytes, int aLength)
{
    const int fields = std::clamp(aLength, 0, Length) / FieldLength;
    fCascade = fields >= 2 ? qFromBigEndian<qint32>(aBytes + FieldLength) : 0;
    fChannelType = fields >= 3 ? qFromBigEndian<qint32>(aBytes + 2 * FieldLength) : 0;
    if (fields >= 1 && qFromBigEndian<quint32>(aBytes) < MinProtocolVersion)
        return Refused;
    return fields == 3 ? Whole : Incomplete;
}
