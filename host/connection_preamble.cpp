// TConnectionPreamble: the three fields decoded from what has arrived, the version judged as soon as it is in.
#include "connection_preamble.h"

#include <QtEndian>

#include <algorithm>

TConnectionPreamble::TVerdict TConnectionPreamble::decode(const uchar* aBytes, int aLength)
{
    fFields = std::clamp(aLength, 0, Length) / FieldLength;
    fVersion = fFields >= 1 ? qFromBigEndian<quint32>(aBytes) : 0;
    fCascade = fFields >= 2 ? qFromBigEndian<qint32>(aBytes + FieldLength) : 0;
    fChannelType = fFields >= 3 ? qFromBigEndian<qint32>(aBytes + 2 * FieldLength) : 0;
    if (fFields >= 1 && fVersion < MinProtocolVersion)
        return Refused;
    return fFields == 3 ? Whole : Incomplete;
}
