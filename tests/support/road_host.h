// An in-process host module for road tests: a listener on a free port and sessions put straight into the registry.
#pragma once

#include "global_host.h"
#include "host_module.h"
#include "host_opt.h"
#include "host_session.h"
#include "host_session_manager.h"
#include "my_encryption.h"
#include "my_openssl_rsa.h"
#include "opt_base.h"
#include "tcp_server.h"
#include "connection_road.h"
#include "check_ip_channel.h"
#include "tick_count.h"

#include <QTcpServer>
#include <QTemporaryDir>
#include <QUuid>

#include <memory>

namespace qovtest {

class RoadHost
{
public:
    // The listener takes from its options file a port that was free a moment before (0 would mean 5650).
    RoadHost()
    {
        TOptBase::fDefaultFileName = fDir.filePath(THostOpt::OptionsFileName);
        THostOpt options;
        {
            QTcpServer probe;
            probe.listen(QHostAddress::Any, 0);
            options.fGeneral.port = probe.serverPort();
        }
        options.save(true);
        fModule = std::make_unique<THostModule>();
        fModule->initTcpServers();
    }

    THostModule& module() { return *fModule; }

    // Lets viewers log on with aPassword: its hash and a certificate for the logon's TLS go into the options file,
    // which every logon reads.
    static bool allowLogon(const QString& aPassword)
    {
        THostOpt options;
        options.load();
        if (!TMyOpenSSLRSA::generateCertificate(options.fCertificate.certificate, options.fCertificate.private_key,
                                                QStringLiteral("road test"), QStringLiteral("road test")))
            return false;
        options.fSecurity.auth_kind = THostOptSecurity::AuthKindPassword;
        options.fSecurity.pwd_hash = THostOptSecurity::makePasswordHash(aPassword);
        return options.save(true);
    }
    // Where the road's limits are set, and its connections counted.
    TRoadAdmission& admission() { return fModule->road().admission(); }
    TTcpServer& server() { return *fModule->tcpServers().first(); }
    quint16 port() { return server().serverPort(); }

    // A complete live session with a fresh key, idle for aIdle ms; the registry owns it.
    static THostSession* addSession(const QString& aId = newSessionId(), qint64 aIdle = 0)
    {
        auto session = std::make_unique<THostSession>();
        session->id = aId;
        session->keyHandle = TMyEncryption::generateOpenSSLKey();
        session->ip = QStringLiteral("127.0.0.1");
        session->started_time = TTickCount::msecSinceEpoch() - aIdle;
        session->lastActivity = session->started_time;
        THostSession* raw = session.get();
        if (!TGlobalHost::fSessionManager.addSession(*raw))
            return nullptr;
        session.release();
        return raw;
    }

    static QString newSessionId() { return QUuid::createUuid().toString(); }

    static bool isLive(THostSession* aSession) { return aSession && aSession->deletedTime.load() == 0; }

private:
    QTemporaryDir fDir;
    std::unique_ptr<THostModule> fModule;
};

} // namespace qovtest
