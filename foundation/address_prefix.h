// The source network of a peer address: what connections from one place have in common.
#pragma once

#include <QHostAddress>
#include <QString>

class TAddressPrefix
{
public:
    static constexpr int IPv4Bits = 24;
    static constexpr int IPv6Bits = 64;

    // The /24 of an IPv4 address (an IPv4 address mapped into IPv6 counts as IPv4) or the /64 of an IPv6
    // address, as text such as "192.0.2.0/24" or "2001:db8:1:2::/64"; empty for a null address.
    static QString of(const QHostAddress& aAddress);
    // The same for an address in text form; text that is no address gives an empty prefix.
    static QString of(const QString& aAddress);
};
