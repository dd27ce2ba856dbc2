// The host service as a program: identity, agent password and certificate made at start, the listener, the tray
// it starts, a clean end. Every case runs over three start states, each served by one started program.
#include "free_port.h"
#include "road_process.h"
#include "test_support.h"

#include "common_utils.h"
#include "host_opt.h"
#include "my_openssl_rsa.h"

#include <QTcpSocket>
#include <QtTest>

#include <map>
#include <memory>

#include <signal.h>

namespace {

enum Start { FreshUser, InternetIdOffWithPassword, MismatchedCertificate };

const QString StoredPassword = QStringLiteral("4826");
const QString StoredInternetId = QStringLiteral("123456789010");
constexpr int StartTimeout = 20000;

bool isValidInternetId(const QString& aId)
{
    return aId.size() == 12 && TCommonUtils::isDigitString(aId)
           && TCommonUtils::generateCheckDigit(aId.left(11)) == aId.right(1);
}

bool canConnect(const QHostAddress& aAddress, quint16 aPort)
{
    QTcpSocket socket;
    socket.connectToHost(aAddress, aPort);
    return socket.waitForConnected(2000);
}

// The host service started from one start state: its options written first (fresh but for the port, which a
// test may not leave at its fixed default), then the program in an IPC namespace of its own. It holds a pipe
// without close-on-exec that the program inherits, as a library's pipe would be: the tray must not take it along.
class StartedHost
{
public:
    explicit StartedHost(Start aStart)
        : fStart(aStart)
        , fFileName(fEnv.configDir() + THostOpt::OptionsFileName)
    {
    }

    ~StartedHost()
    {
        if (fProcess.state() != QProcess::NotRunning) {
            qovtest::killTree(fProcess.processId());
            fProcess.waitForFinished(5000);
        }
    }

    // Empty when the program runs with its options complete (the certificate is its last step).
    QString start()
    {
        if (!QDir().mkpath(fEnv.configDir()) || (fPort = qovtest::freePort()) == 0 || fPipe.target().isEmpty())
            return QStringLiteral("no options directory, port or pipe");
        THostOpt initial(fFileName);
        initial.fGeneral.port = fPort;
        if (fStart == InternetIdOffWithPassword || fStart == MismatchedCertificate) {
            initial.fSecurity.pwd_hash = THostOptSecurity::makePasswordHash(StoredPassword);
            initial.fSecurity.setAgentPwd(StoredPassword);
            initial.fSecurity.setAuthKindActive(THostOptSecurity::AuthKindPassword, true);
        }
        if (fStart == MismatchedCertificate) {
            initial.fInternetId.use_internet_id = true;
            initial.fInternetId.internet_id = StoredInternetId;
            QByteArray key;
            QByteArray otherKey;
            if (!TMyOpenSSLRSA::generateCertificate(fOtherCertificate, key, "a", "a")
                || !TMyOpenSSLRSA::generateCertificate(initial.fCertificate.certificate, otherKey, "b", "b"))
                return QStringLiteral("no certificates");
            initial.fCertificate.private_key = key;
        }
        if (!initial.save(true))
            return QStringLiteral("options not saved");

        fProcess.setProcessEnvironment(fEnv.environment());
        fProcess.setProcessChannelMode(QProcess::ForwardedChannels);
        fProcess.start(QStringLiteral("unshare"), {QStringLiteral("-i"), qovtest::hostBinary()});
        if (!fProcess.waitForStarted(5000))
            return QStringLiteral("not started");
        const bool complete = QTest::qWaitFor(
            [this] {
                const auto stored = options();
                return TMyOpenSSLRSA::checkCertificateAndPrivateKey(stored->fCertificate.certificate,
                                                                    stored->fCertificate.private_key);
            },
            StartTimeout);
        return complete ? QString() : QStringLiteral("no certificate stored");
    }

    std::unique_ptr<THostOpt> options() const
    {
        auto stored = std::make_unique<THostOpt>(fFileName);
        stored->load();
        return stored;
    }

    Start kind() const { return fStart; }
    quint16 port() const { return fPort; }
    QByteArray otherCertificate() const { return fOtherCertificate; }
    QProcess& process() { return fProcess; }
    const qovtest::HeldPipe& pipe() const { return fPipe; }

private:
    const Start fStart;
    qovtest::IsolatedEnv fEnv;
    const QString fFileName;
    qovtest::HeldPipe fPipe;
    quint16 fPort = 0;
    QByteArray fOtherCertificate;
    QProcess fProcess;
};

} // namespace

class HostModuleTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data();
    void cleanupTestCase();

    void identityMadeOrKept();
    void certificateMatchesItsKey();
    void listensOnBothFamilies();
    void trayTakesNoHostDescriptor();
    // Last: it ends the program of its start state.
    void terminateEndsHostAndTray();

private:
    // The started program of the current start state; started by the first case that needs it. Null when it
    // could not start, with the reason in fStartError.
    StartedHost* host();

    std::map<int, std::unique_ptr<StartedHost>> fHosts;
    QString fStartError;
};

void HostModuleTest::initTestCase_data()
{
    QTest::addColumn<int>("start");
    QTest::newRow("fresh user") << int(FreshUser);
    QTest::newRow("Internet-ID off, password stored") << int(InternetIdOffWithPassword);
    QTest::newRow("Internet-ID on, certificate of another key") << int(MismatchedCertificate);
}

void HostModuleTest::cleanupTestCase()
{
    fHosts.clear();
}

StartedHost* HostModuleTest::host()
{
    QFETCH_GLOBAL(int, start);
    std::unique_ptr<StartedHost>& slot = fHosts[start];
    if (!slot) {
        slot = std::make_unique<StartedHost>(Start(start));
        fStartError = slot->start();
        if (!fStartError.isEmpty())
            slot.reset();
    }
    return slot.get();
}

void HostModuleTest::identityMadeOrKept()
{
    StartedHost* started = host();
    QVERIFY2(started, qPrintable(fStartError));
    const auto options = started->options();
    QVERIFY(options->fInternetId.use_internet_id);
    QVERIFY2(isValidInternetId(options->fInternetId.internet_id), qPrintable(options->fInternetId.internet_id));
    if (started->kind() == MismatchedCertificate)
        QCOMPARE(options->fInternetId.internet_id, StoredInternetId);
    const QString password = options->fSecurity.agentPwd();
    if (started->kind() == FreshUser) {
        QVERIFY2(password.size() == 4 && TCommonUtils::isDigitString(password), qPrintable(password));
        QVERIFY(options->fSecurity.ap != password);
    } else {
        QCOMPARE(password, StoredPassword);
    }
    QCOMPARE(options->fSecurity.pwd_hash, THostOptSecurity::makePasswordHash(password));
    QVERIFY(options->fSecurity.isAuthKindActive(THostOptSecurity::AuthKindPassword));
    QCOMPARE(options->fGeneral.port, int(started->port()));
}

void HostModuleTest::certificateMatchesItsKey()
{
    StartedHost* started = host();
    QVERIFY2(started, qPrintable(fStartError));
    const auto options = started->options();
    QVERIFY(TMyOpenSSLRSA::checkCertificateAndPrivateKey(options->fCertificate.certificate,
                                                         options->fCertificate.private_key));
    if (started->kind() == MismatchedCertificate)
        QVERIFY(options->fCertificate.certificate != started->otherCertificate());
}

void HostModuleTest::listensOnBothFamilies()
{
    StartedHost* started = host();
    QVERIFY2(started, qPrintable(fStartError));
    QTRY_VERIFY_WITH_TIMEOUT(canConnect(QHostAddress::LocalHost, started->port()), 10000);
    QVERIFY(canConnect(QHostAddress::LocalHostIPv6, started->port()));
}

void HostModuleTest::trayTakesNoHostDescriptor()
{
    StartedHost* started = host();
    QVERIFY2(started, qPrintable(fStartError));
    const qint64 pid = started->process().processId();
    QVERIFY(started->pipe().isHeldBy(pid));
    qint64 trayPid = 0;
    QTRY_VERIFY_WITH_TIMEOUT((trayPid = qovtest::findDescendant(pid, {QStringLiteral("-tray")})) != 0, 10000);
    QVERIFY(!qovtest::descriptorTargets(trayPid).isEmpty());
    QVERIFY(!started->pipe().isHeldBy(trayPid));
}

// A SIGTERM ends the event loop; the host ends with exit code 0, without waiting for the read time-out of the
// viewer connections it still holds, and takes the tray it started along.
void HostModuleTest::terminateEndsHostAndTray()
{
    StartedHost* started = host();
    QVERIFY2(started, qPrintable(fStartError));
    QTRY_VERIFY_WITH_TIMEOUT(canConnect(QHostAddress::LocalHost, started->port()), 10000);
    QTcpSocket silentViewer;
    silentViewer.connectToHost(QHostAddress::LocalHost, started->port());
    QVERIFY(silentViewer.waitForConnected(2000));
    QTcpSocket halfWayViewer;
    halfWayViewer.connectToHost(QHostAddress::LocalHostIPv6, started->port());
    QVERIFY(halfWayViewer.waitForConnected(2000));
    halfWayViewer.write(QByteArray::fromHex("00000006000000"));
    QVERIFY(halfWayViewer.waitForBytesWritten(2000));
    QProcess& program = started->process();
    const qint64 pid = program.processId();
    qint64 trayPid = 0;
    QTRY_VERIFY_WITH_TIMEOUT((trayPid = qovtest::findDescendant(pid, {QStringLiteral("-tray")})) != 0, 10000);

    QElapsedTimer sinceTerm;
    sinceTerm.start();
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    QVERIFY(program.waitForFinished(10000));
    QVERIFY2(sinceTerm.elapsed() < 5000, qPrintable(QString::number(sinceTerm.elapsed())));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(qovtest::processArguments(trayPid).isEmpty(), 5000);
}

QTEST_MAIN(HostModuleTest)
#include "tst_host_module.moc"
