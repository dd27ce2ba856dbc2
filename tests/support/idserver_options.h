// Options files that point a host at a test Internet-ID server.
#pragma once

#include <QString>

#include "host_opt.h"
#include "idserver_host.h"
#include "free_port.h"
#include "idserver_net.h"

namespace qovtest {

struct IdHostOptions
{
    QString internetId = QStringLiteral("123456789010");
    bool useInternetId = true;
    // With selectEntry false the entry is listed but not selected, so the default server (or a redirect) is used.
    bool selectEntry = true;
    QString serverAddress = QStringLiteral("127.0.0.1");
    int serverPort = 0;
    bool usePin = false;
    QString pin;
    int viewerPort = 5650;
    // Plain password whose hash is stored, so that viewers can log on; empty stores none.
    QString password;
};

// Writes the whole options file; false when it cannot be saved. Inline: the support library does not see the
// host library's headers, the test programs do.
inline bool writeIdHostOptions(const QString& aPath, const IdHostOptions& aOptions)
{
    THostOpt options(aPath);
    options.fGeneral.port = aOptions.viewerPort;
    THostOptInternetId& id = options.fInternetId;
    id.use_internet_id = aOptions.useInternetId;
    id.internet_id = aOptions.internetId;
    auto* entry = new THostOptInternetIdServerEntity;
    entry->host_name = QStringLiteral("test server");
    entry->host_address = aOptions.serverAddress;
    entry->port = aOptions.serverPort;
    entry->use_pin = aOptions.usePin;
    entry->pin = aOptions.pin;
    id.server_list.append(entry);
    id.selected_server_id = aOptions.selectEntry ? entry->id : QString();
    if (!aOptions.password.isEmpty()) {
        options.fSecurity.pwd_hash = THostOptSecurity::makePasswordHash(aOptions.password);
        options.fSecurity.setAgentPwd(aOptions.password);
        options.fSecurity.setAuthKindActive(THostOptSecurity::AuthKindPassword, true);
    }
    return options.save(true);
}

// True once the program has stored its certificate: its start-up writes the options file no more after that,
// so a test may rewrite the file without losing the change to that write.
inline bool idHostStartWritten(const QString& aPath)
{
    THostOpt options(aPath);
    options.load();
    return !options.fCertificate.certificate.isEmpty();
}

// Options for a server on 127.0.0.1 at aServerPort, with a viewer port nobody else uses.
inline IdHostOptions idHostOptions(int aServerPort)
{
    IdHostOptions options;
    options.serverPort = aServerPort;
    options.viewerPort = freePort();
    return options;
}

inline bool startIdHost(IdHostProcess& aHost, const IdHostOptions& aOptions)
{
    return writeIdHostOptions(aHost.optionsPath(), aOptions) && aHost.start();
}

} // namespace qovtest
