// ViewerTestHost: options file, start in private IPC and process namespaces, and a clean stop.
#include "viewer_host.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QTcpSocket>
#include <QThread>
#include <QUuid>

// The test support library sees only the foundation headers; the options record lives with the host.
#include "host_opt.h"
#include "my_openssl_rsa.h"

#include "free_port.h"

namespace qovtest {

ViewerTestHost::ViewerTestHost() = default;

ViewerTestHost::~ViewerTestHost()
{
    stop();
}

bool ViewerTestHost::setSecurity(const QString& aPassword, uint aAuthKind)
{
    THostOpt options(fEnv.configDir() + THostOpt::OptionsFileName);
    options.load();
    options.fSecurity.auth_kind = aAuthKind;
    options.fSecurity.pwd_hash = THostOptSecurity::makePasswordHash(aPassword);
    return options.save(true);
}

bool ViewerTestHost::start(const QString& aPassword, uint aAuthKind)
{
    QDir().mkpath(fEnv.configDir());
    fPort = freePort();
    {
        THostOpt options(fEnv.configDir() + THostOpt::OptionsFileName);
        options.fGeneral.port = fPort;
        TMyOpenSSLRSA::generateCertificate(options.fCertificate.certificate, options.fCertificate.private_key,
                                           QStringLiteral("viewer test"), QStringLiteral("viewer test"));
        // Internet-ID stays on with an ID, so the host makes no new password of its own, and its only server is
        // a closed local port, so nothing leaves the machine.
        options.fInternetId.use_internet_id = true;
        options.fInternetId.internet_id = QStringLiteral("123456789012");
        auto* server = new THostOptInternetIdServerEntity;
        server->id = QUuid::createUuid().toString();
        server->host_name = QStringLiteral("closed");
        server->host_address = QStringLiteral("127.0.0.1");
        server->port = freePort();
        options.fInternetId.server_list.append(server);
        options.fInternetId.selected_server_id = server->id;
        if (!options.save(true) || !setSecurity(aPassword, aAuthKind))
            return false;
    }
    fProcess.setProcessEnvironment(fEnv.environment(QString::fromLocal8Bit(qgetenv("DISPLAY"))));
    fProcess.setProcessChannelMode(QProcess::MergedChannels);
    // A private IPC namespace for the machine-wide marker, and a private process namespace that takes the
    // program's children (the tray process) down with it.
    fProcess.start(QStringLiteral("unshare"),
                   { QStringLiteral("-i"), QStringLiteral("-p"), QStringLiteral("-f"), QStringLiteral("--kill-child"),
                     hostBinary() });
    if (!fProcess.waitForStarted(5000))
        return false;
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired() && fProcess.state() == QProcess::Running) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, fPort);
        if (probe.waitForConnected(200))
            return true;
        fProcess.waitForReadyRead(100);
    }
    // Its own words say why (a port it could not listen on, a folder it refused).
    qWarning("the program took no connection on port %u; it said:\n%s", unsigned(fPort), qPrintable(output()));
    return false;
}

QString ViewerTestHost::output()
{
    fLog += QString::fromLocal8Bit(fProcess.readAll());
    return fLog;
}

void ViewerTestHost::stop()
{
    stopProcess(fProcess);
}

} // namespace qovtest
