// TAddressPrefix: an address cut to its network part.
#include "address_prefix.h"

QString TAddressPrefix::of(const QHostAddress& aAddress)
{
    bool isIPv4 = false;
    const quint32 ipv4 = aAddress.toIPv4Address(&isIPv4);
    if (isIPv4) {
        const quint32 network = ipv4 & (~quint32(0) << (32 - IPv4Bits));
        return QStringLiteral("%1/%2").arg(QHostAddress(network).toString()).arg(IPv4Bits);
    }
    if (aAddress.protocol() != QAbstractSocket::IPv6Protocol)
        return QString();
    Q_IPV6ADDR bytes = aAddress.toIPv6Address();
    for (int i = IPv6Bits / 8; i < 16; ++i)
        bytes[i] = 0;
    // Built from the bytes alone, so that a link-local address's scope does not make another source.
    return QStringLiteral("%1/%2").arg(QHostAddress(bytes).toString()).arg(IPv6Bits);
}

QString TAddressPrefix::of(const QString& aAddress)
{
    return of(QHostAddress(aAddress.trimmed()));
}
