// The check-IP channel: one message from a viewer that stores a relay key's value for the Internet-ID server.
#pragma once

#include <QByteArray>
#include <QString>

class TMySocketBase;

class TCheckIpChannel
{
public:
    // A body announced longer than this is not read. Its key and value are short texts; a message of some
    // hundred bytes carries them.
    static constexpr int MaxBodyLength = 64 * 1024;

    // The key and value that a body carries; false when it carries no pair that may be stored (either text empty,
    // or holding the map's separator "=").
    static bool decode(const QByteArray& aBody, QString& aKey, QString& aValue);
    // Reads the body and stores its pair in the check-IP map, for the peer's source network; nothing is written
    // back.
    static void serve(TMySocketBase& aSocket);
};
