// TCheckIpChannel: the body read within its bound, decoded, and its pair stored.
#include "check_ip_channel.h"

#include "connection_road.h"
#include "global_host.h"
#include "internet_id_manager.h"
#include "my_message.h"
#include "my_socket_base.h"

bool TCheckIpChannel::decode(const QByteArray& aBody, QString& aKey, QString& aValue)
{
    TMyMessage message;
    message.unSerialize(aBody);
    const QChar separator = QLatin1Char('=');
    if (message.string_param.isEmpty() || message.string_param_2.isEmpty()
        || message.string_param.contains(separator) || message.string_param_2.contains(separator))
        return false;
    aKey = message.string_param;
    aValue = message.string_param_2;
    return true;
}

void TCheckIpChannel::serve(TMySocketBase& aSocket)
{
    int length = 0;
    if (!aSocket.readInt32(length, TByteOrder::BigEndian) || length > MaxBodyLength)
        return;
    QByteArray body;
    if (!aSocket.readData(length, body))
        return;
    QString key;
    QString value;
    // Counted for the peer's network, whose share of the map is bounded.
    if (decode(body, key, value))
        TGlobalHost::fInternetIdManager.setCheckIpValue(key, value, TConnectionRoad::sourceOf(aSocket));
}
