// The source network of a peer address: /24 for IPv4 (mapped addresses included), /64 for IPv6, scope ignored.
#include <QtTest>

#include "address_prefix.h"

class TestAddressPrefix : public QObject
{
    Q_OBJECT
private slots:
    void prefixOfText_data();
    void prefixOfText();
    void sameTextAndAddress();
};

void TestAddressPrefix::prefixOfText_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("prefix");
    QTest::newRow("IPv4") << "192.0.2.77" << "192.0.2.0/24";
    QTest::newRow("IPv4, last of its network") << "192.0.2.255" << "192.0.2.0/24";
    QTest::newRow("IPv4, next network") << "192.0.3.0" << "192.0.3.0/24";
    // A dual-stack listener sees IPv4 peers in this form: they must share their network with the plain form.
    QTest::newRow("IPv4 mapped into IPv6") << "::ffff:127.0.0.1" << "127.0.0.0/24";
    QTest::newRow("IPv4 loopback") << "127.0.0.2" << "127.0.0.0/24";
    QTest::newRow("IPv4, other loopback network") << "127.0.1.1" << "127.0.1.0/24";
    QTest::newRow("IPv4 mapped, upper case") << "::FFFF:198.51.100.9" << "198.51.100.0/24";
    QTest::newRow("IPv6") << "2001:db8:1:2:aaaa:bbbb:cccc:dddd" << "2001:db8:1:2::/64";
    QTest::newRow("IPv6, next network") << "2001:db8:1:3::1" << "2001:db8:1:3::/64";
    // The first 64 bits of ::1 are all zero, so its network prints as "::/64".
    QTest::newRow("IPv6 loopback") << "::1" << "::/64";
    // The %eth0 and %lo scopes are dropped, so link-local peers on different interfaces share
    // fe80::/64.
    QTest::newRow("link-local with a scope") << "fe80::1:2%eth0" << "fe80::/64";
    QTest::newRow("link-local, other scope") << "fe80::9%lo" << "fe80::/64";
    // Surrounding whitespace is trimmed before parsing.
    QTest::newRow("surrounding spaces") << " 192.0.2.1 " << "192.0.2.0/24";
    // Text that does not parse as an address, including an empty string and a host name, gives an
    // empty prefix.
    QTest::newRow("empty") << "" << "";
    QTest::newRow("no address") << "viewer.example" << "";
}

void TestAddressPrefix::prefixOfText()
{
    QFETCH(QString, address);
    QFETCH(QString, prefix);
    QCOMPARE(TAddressPrefix::of(address), prefix);
}

// The QHostAddress overload gives the same prefixes as the text form, and a null address gives an
// empty string.
void TestAddressPrefix::sameTextAndAddress()
{
    QCOMPARE(TAddressPrefix::of(QHostAddress(QStringLiteral("10.1.2.3"))), QStringLiteral("10.1.2.0/24"));
    QCOMPARE(TAddressPrefix::of(QHostAddress(QHostAddress::LocalHostIPv6)), QStringLiteral("::/64"));
    QCOMPARE(TAddressPrefix::of(QHostAddress()), QString());
}

QTEST_GUILESS_MAIN(TestAddressPrefix)
#include "tst_address_prefix.moc"
