// The host service as a program: identity, agent password and certificate made at start, the listener, a clean end.
#include "road_process.h"
#include "test_support.h"

#include "common_utils.h"
#include "host_opt.h"
#include "my_openssl_rsa.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <signal.h>
#include <unistd.h>

namespace {

enum Start { FreshUser, InternetIdOffWithPassword, MismatchedCertificate };

const QString StoredPassword = QStringLiteral("4826");
const QString StoredInternetId = QStringLiteral("123456789010");

quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::Any, 0))
        return 0;
    return probe.serverPort();
}

bool isValidInternetId(const QString& aId)
{
    return aId.size() == 12 && TCommonUtils::isDigitString(aId)
           && TCommonUtils::generateCheckDigit(aId.left(11)) == aId.right(1);
}

// What a /proc descriptor link points at, e.g. "pipe:[1234]".
QString fileTarget(const QString& aLink)
{
    char target[256];
    const ssize_t length = ::readlink(QFile::encodeName(aLink).constData(), target, sizeof target);
    return length > 0 ? QString::fromLocal8Bit(target, static_cast<int>(length)) : QString();
}

bool canConnect(const QHostAddress& aAddress, quint16 aPort)
{
    QTcpSocket socket;
    socket.connectToHost(aAddress, aPort);
    return socket.waitForConnected(2000);
}

} // namespace

class HostModuleTest : public QObject
{
    Q_OBJECT

private slots:
    void startMakesIdentity_data();
    void startMakesIdentity();
};

void HostModuleTest::startMakesIdentity_data()
{
    QTest::addColumn<int>("start");
    // Fresh but for the port, which a test may not leave at its fixed default.
    QTest::newRow("fresh user") << int(FreshUser);
    QTest::newRow("Internet-ID off, password stored") << int(InternetIdOffWithPassword);
    QTest::newRow("Internet-ID on, certificate of another key") << int(MismatchedCertificate);
}

void HostModuleTest::startMakesIdentity()
{
    QFETCH(int, start);
    qovtest::IsolatedEnv env;
    QVERIFY(QDir().mkpath(env.configDir()));
    const QString fileName = env.configDir() + THostOpt::OptionsFileName;
    const quint16 port = freePort();
    QVERIFY(port != 0);
    QByteArray otherCertificate;
    {
        THostOpt options(fileName);
        options.fGeneral.port = port;
        if (start == InternetIdOffWithPassword || start == MismatchedCertificate) {
            options.fSecurity.pwd_hash = THostOptSecurity::makePasswordHash(StoredPassword);
            options.fSecurity.setAgentPwd(StoredPassword);
            options.fSecurity.setAuthKindActive(THostOptSecurity::AuthKindPassword, true);
        }
        if (start == MismatchedCertificate) {
            options.fInternetId.use_internet_id = true;
            options.fInternetId.internet_id = StoredInternetId;
            QByteArray key;
            QByteArray otherKey;
            QVERIFY(TMyOpenSSLRSA::generateCertificate(otherCertificate, key, "a", "a"));
            QVERIFY(TMyOpenSSLRSA::generateCertificate(options.fCertificate.certificate, otherKey, "b", "b"));
            options.fCertificate.private_key = key;
        }
        QVERIFY(options.save(true));
    }

    // A descriptor the host holds without close-on-exec, as one that a library opens on another thread
    // would be: the tray must not take it along.
    int hostOnlyPipe[2] = {-1, -1};
    QVERIFY(::pipe(hostOnlyPipe) == 0);
    const auto closePipe = qScopeGuard([&hostOnlyPipe] {
        ::close(hostOnlyPipe[0]);
        ::close(hostOnlyPipe[1]);
    });
    const QString hostOnlyTarget = fileTarget(QStringLiteral("/proc/self/fd/%1").arg(hostOnlyPipe[1]));
    QVERIFY(!hostOnlyTarget.isEmpty());

    QProcess host;
    host.setProcessEnvironment(env.environment());
    host.setProcessChannelMode(QProcess::ForwardedChannels);
    host.start(QStringLiteral("unshare"), {QStringLiteral("-i"), qovtest::hostBinary()});
    QVERIFY(host.waitForStarted(5000));
    const auto stopHost = qScopeGuard([&host] {
        if (host.state() != QProcess::NotRunning) {
            qovtest::killTree(host.processId());
            host.waitForFinished(5000);
        }
    });

    THostOpt options(fileName);
    QTRY_VERIFY_WITH_TIMEOUT((options.load(), TMyOpenSSLRSA::checkCertificateAndPrivateKey(
                                                   options.fCertificate.certificate, options.fCertificate.private_key)),
                             20000);
    QVERIFY(options.fInternetId.use_internet_id);
    QVERIFY2(isValidInternetId(options.fInternetId.internet_id), qPrintable(options.fInternetId.internet_id));
    if (start == MismatchedCertificate) {
        QCOMPARE(options.fInternetId.internet_id, StoredInternetId);
        QVERIFY(options.fCertificate.certificate != otherCertificate);
    }
    const QString password = options.fSecurity.agentPwd();
    if (start == FreshUser) {
        QVERIFY2(password.size() == 4 && TCommonUtils::isDigitString(password), qPrintable(password));
        QVERIFY(options.fSecurity.ap != password);
    } else {
        QCOMPARE(password, StoredPassword);
    }
    QCOMPARE(options.fSecurity.pwd_hash, THostOptSecurity::makePasswordHash(password));
    QVERIFY(options.fSecurity.isAuthKindActive(THostOptSecurity::AuthKindPassword));
    QCOMPARE(options.fGeneral.port, int(port));

    QTRY_VERIFY_WITH_TIMEOUT(canConnect(QHostAddress::LocalHost, port), 10000);
    QVERIFY(canConnect(QHostAddress::LocalHostIPv6, port));

    // A SIGTERM ends the event loop; the host ends with exit code 0, without waiting for the read time-out
    // of the viewer connections it still holds, and takes the tray it started along.
    QTcpSocket silentViewer;
    silentViewer.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(silentViewer.waitForConnected(2000));
    QTcpSocket halfWayViewer;
    halfWayViewer.connectToHost(QHostAddress::LocalHostIPv6, port);
    QVERIFY(halfWayViewer.waitForConnected(2000));
    halfWayViewer.write(QByteArray::fromHex("00000006000000"));
    QVERIFY(halfWayViewer.waitForBytesWritten(2000));
    const qint64 pid = host.processId();
    qint64 trayPid = 0;
    QTRY_VERIFY_WITH_TIMEOUT((trayPid = qovtest::findDescendant(pid, {QStringLiteral("-tray")})) != 0, 10000);
    const QDir trayFds(QStringLiteral("/proc/%1/fd").arg(trayPid));
    QVERIFY(trayFds.exists());
    for (const QString& fd : trayFds.entryList(QDir::System | QDir::NoDotAndDotDot))
        QVERIFY2(fileTarget(trayFds.filePath(fd)) != hostOnlyTarget, qPrintable(fd));
    QElapsedTimer sinceTerm;
    sinceTerm.start();
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    QVERIFY(host.waitForFinished(10000));
    QVERIFY2(sinceTerm.elapsed() < 5000, qPrintable(QString::number(sinceTerm.elapsed())));
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(qovtest::processArguments(trayPid).isEmpty(), 5000);
}

QTEST_MAIN(HostModuleTest)
#include "tst_host_module.moc"
