// Which server ports the running program tries. The test and the program run in a network namespace of their
// own, so the fixed ports of the default server (5655 and 443) are free to listen on.
#include "idserver_options.h"
#include "idserver_server.h"

#include "internet_id_ctrl_thread.h"

#include <QCoreApplication>
#include <QTest>

#include <cstdio>
#include <cstring>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qovtest;

namespace {

constexpr int StartWaitMs = 20000;
constexpr int RegisterWaitMs = 15000;
constexpr quint16 DefaultPort = TInternetIdCtrlThread::DefaultPort;
constexpr quint16 FallbackPort = TInternetIdCtrlThread::FallbackPort;

// A private network namespace with only the loopback interface, up.
bool enterPrivateNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0
                    && (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0)
        ::close(fd);
    return up;
}

} // namespace

class TstInternetIdPorts : public QObject
{
    Q_OBJECT

private slots:
    void selectedEntryIsNeverTriedOnFallbackPort();
    void selectedEntryWithPortZeroUsesDefaultPort();
    void redirectWithoutSelectionFallsBackToFallbackPort();
};

void TstInternetIdPorts::selectedEntryIsNeverTriedOnFallbackPort()
{
    IdServer fallback;
    QCOMPARE(fallback.listen(QHostAddress::LocalHost, FallbackPort), FallbackPort);
    IdServer selected;
    // Nobody listens there yet: every attempt fails at once.
    const IdHostOptions options = idHostOptions(freePort());
    IdHostProcess host;
    QVERIFY(startIdHost(host, options));
    // Several rounds of nine attempts go by without a single one on the fallback port.
    QVERIFY(!fallback.waitForControls(1, 8000));
    QCOMPARE(selected.listen(QHostAddress::LocalHost, quint16(options.serverPort)), quint16(options.serverPort));
    QVERIFY(selected.waitForControls(1, RegisterWaitMs));
    QCOMPARE(fallback.controls().size(), 0);
}

void TstInternetIdPorts::selectedEntryWithPortZeroUsesDefaultPort()
{
    IdServer server;
    QCOMPARE(server.listen(QHostAddress::LocalHost, DefaultPort), DefaultPort);
    IdHostProcess host;
    QVERIFY(startIdHost(host, idHostOptions(0)));
    QVERIFY(server.waitForControls(1, StartWaitMs));
    QCOMPARE(server.controls().first().arrivalPort, DefaultPort);
}

void TstInternetIdPorts::redirectWithoutSelectionFallsBackToFallbackPort()
{
    IdServer first;
    IdHostOptions options = idHostOptions(first.listen());
    IdHostProcess host;
    QVERIFY(startIdHost(host, options));
    QVERIFY(first.waitForControls(1, StartWaitMs));

    // Nothing selected any more: the next control connection follows the redirect, on the default port first,
    // which nobody serves, then on the fallback port.
    IdServer target;
    QCOMPARE(target.listen(QHostAddress::LocalHost, FallbackPort), FallbackPort);
    options.selectEntry = false;
    QTRY_VERIFY_WITH_TIMEOUT(idHostStartWritten(host.optionsPath()), StartWaitMs);
    QVERIFY(writeIdHostOptions(host.optionsPath(), options));
    first.sendToControl(TInternetIdCtrlThread::CodeRedirect, QStringLiteral("127.0.0.1"));
    QVERIFY(target.waitForControls(1, RegisterWaitMs));
    QCOMPARE(target.controls().first().arrivalPort, FallbackPort);
    QCOMPARE(first.controls().size(), 1);

    // A work connection goes to the default port first and, as the default server's, falls back on its own.
    target.sendToControl(TInternetIdCtrlThread::CodeOpenWork);
    QVERIFY(target.waitForWork(0, [](const IdConnectionRecord& aRecord) { return aRecord.valueReceived; },
                               StartWaitMs));
    QCOMPARE(target.works().first().arrivalPort, FallbackPort);
}

int main(int argc, char** argv)
{
    if (!enterPrivateNetwork())
        return 1;
    QCoreApplication app(argc, argv);
    TstInternetIdPorts test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_internet_id_ports.moc"
