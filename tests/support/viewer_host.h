// The real program as host service for viewer tests: an isolated environment, its own options file and port.
#pragma once

#include <QProcess>
#include <QString>

#include <memory>

#include "test_support.h"

namespace qovtest {

class ViewerTestHost
{
public:
    ViewerTestHost();
    ~ViewerTestHost();

    // Writes the options file (a free port, the password's hash and the kinds, a certificate, Internet-ID on with
    // an ID and only an unreachable server) and starts the program under `unshare -i -p`; true once the viewer port
    // accepts connections.
    bool start(const QString& aPassword, uint aAuthKind = 1);
    quint16 port() const { return fPort; }
    // Changes the password hash and the kinds in the options file, which the logon reads at every logon; an
    // empty password stores no hash.
    bool setSecurity(const QString& aPassword, uint aAuthKind = 1);
    QString output();

private:
    void stop();

    IsolatedEnv fEnv;
    QProcess fProcess;
    quint16 fPort = 0;
    QString fLog;
};

} // namespace qovtest
