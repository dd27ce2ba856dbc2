// The two ends a settings-link test talks to: a server inside the test process, and the running host service.
// Header only, like settings_link.h.
#pragma once

#include <QDir>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#include "global_host.h"
#include "host_session.h"
#include "idserver_server.h"
#include "internet_id_manager.h"
#include "internet_id_settings_client.h"
#include "internet_id_settings_server.h"
#include "my_encryption.h"
#include "opt_base.h"
#include "settings_link.h"
#include "sockets_peer.h"
#include "test_support.h"
#include "tick_count.h"
#include "viewer_client.h"

namespace qovtest::settingslink {

// Stopping the control connection waits for the manager's main-thread handler: run it on a worker while this
// (main) thread keeps delivering events.
inline void stopManager()
{
    std::atomic<bool> done { false };
    std::thread worker([&done] {
        TGlobalHost::fInternetIdManager.stopIdConnection();
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 20000);
    worker.join();
}

// One end of the settings link with its options file and a test Internet-ID server that its control connection
// reaches. Before each case reset() brings it to the baseline with Internet-ID off and no control connection;
// after each case cleanup() ends what the case left running.
class LinkSetup
{
public:
    virtual ~LinkSetup() = default;
    // Empty when the end is ready.
    virtual QString start() = 0;
    virtual QString endpoint() const = 0;
    virtual QString file() const = 0;
    virtual bool reset() = 0;
    virtual void cleanup() {}
    // A live session that the status then lists; its id.
    virtual bool openSession(QString& aId) = 0;
    virtual bool endSession(const QString& aId) = 0;
    // The settings server of this process, or null when the end is another process.
    virtual TInternetIdSettingsServer* localServer() { return nullptr; }

    IdServer& idServer() { return fIdServer; }

protected:
    IdServer fIdServer;
};

// A settings server in this process, on an options file of its own; sessions go straight into the registry.
class InProcessSetup : public LinkSetup
{
public:
    QString start() override
    {
        if (!fDir.isValid())
            return QStringLiteral("no temporary directory");
        TGlobalHost::fIsAgent = true;
        fFile = fDir.filePath(THostOpt::OptionsFileName);
        TOptBase::fDefaultFileName = fFile;
        fIdServerPort = fIdServer.listen();
        return fIdServerPort != 0 ? QString() : QStringLiteral("no Internet-ID server");
    }
    QString endpoint() const override { return fServer ? fServer->fServerName : QString(); }
    QString file() const override { return fFile; }
    quint16 idServerPort() const { return fIdServerPort; }

    bool reset() override
    {
        if (!writeBaseline(fFile, 5650, fIdServerPort, false))
            return false;
        TGlobalHost::fInternetIdManager.setSettings(loadOptions(fFile)->fInternetId);
        return startServer();
    }

    void cleanup() override
    {
        fServer.reset();
        stopManager();
        TGlobalHost::fSessionManager.clearSessions();
    }

    // A server on the options file (aOpt null) or on aOpt, listening on aName or a name of its own.
    bool startServer(THostOpt* aOpt = nullptr, const QString& aName = QString())
    {
        fServer = std::make_unique<TInternetIdSettingsServer>(aOpt);
        fServer->fServerName = aName.isEmpty() ? uniqueEndpoint(QStringLiteral("settings")) : aName;
        return fServer->startListen();
    }
    void stopServer() { fServer.reset(); }

    bool openSession(QString& aId) override
    {
        auto session = std::make_unique<THostSession>();
        session->id = QUuid::createUuid().toString();
        session->keyHandle = TMyEncryption::generateOpenSSLKey();
        session->started_time = TTickCount::msecSinceEpoch();
        session->lastActivity = session->started_time;
        if (!TGlobalHost::fSessionManager.addSession(*session))
            return false;
        aId = session.release()->id;
        return true;
    }
    bool endSession(const QString& aId) override
    {
        TGlobalHost::fSessionManager.deleteSession(aId, false);
        return !TGlobalHost::fSessionManager.getSessionById(aId, false);
    }
    TInternetIdSettingsServer* localServer() override { return fServer.get(); }

private:
    QTemporaryDir fDir;
    QString fFile;
    quint16 fIdServerPort = 0;
    std::unique_ptr<TInternetIdSettingsServer> fServer;
};

// The host service as a program, for a user of its own; this test process takes the same user, so that it sees
// the program's markers. Sessions are real viewer logons on the program's viewer port.
class ProgramSetup : public LinkSetup
{
public:
    static constexpr int StartMs = 20000;

    ~ProgramSetup() override
    {
        fHost.terminate();
        if (!fHost.waitForFinished(10000))
            fHost.kill();
        fHost.waitForFinished();
    }

    QString start() override
    {
        qputenv("USER", fEnv.user().toLocal8Bit());
        fEndpoint = QStringLiteral("qov_ipc_user_agent_") + fEnv.user();
        if (!QDir().mkpath(fEnv.configDir()))
            return QStringLiteral("no options directory");
        fFile = fEnv.configDir() + THostOpt::OptionsFileName;
        const quint16 idPort = fIdServer.listen();
        fViewerPort = freePort();
        // Internet-ID on: a host that finds it off makes a new Internet-ID at its start.
        if (idPort == 0 || !writeBaseline(fFile, fViewerPort, idPort, true))
            return QStringLiteral("no Internet-ID server or options");
        fIdServerPort = idPort;
        fHost.setProcessEnvironment(fEnv.environment());
        fHost.setProcessChannelMode(QProcess::ForwardedChannels);
        fHost.start(hostBinary(), QStringList());
        if (!fHost.waitForStarted())
            return QStringLiteral("not started");
        if (!QTest::qWaitFor([this] { return TInternetIdSettingsClient::findHostIpc() == fEndpoint; }, StartMs))
            return QStringLiteral("no host marker");
        if (!QTest::qWaitFor([this] { return SettingsPeer().open(fEndpoint, 1000); }, StartMs))
            return QStringLiteral("no settings link");
        return QString();
    }
    QString endpoint() const override { return fEndpoint; }
    QString file() const override { return fFile; }

    // Internet-ID off (which stops the control connection), the baseline written over the file (the certificate
    // that the program made stays), and the program's settings taken from it by a request 60 that leaves the
    // connection stopped.
    bool reset() override
    {
        SettingsPeer peer;
        if (!peer.open(fEndpoint))
            return false;
        peer.request(TurnOff);
        if (!nothingAnswered(peer))
            return false;
        const auto opt = loadOptions(fFile);
        fillBaseline(*opt, fViewerPort, fIdServerPort, false);
        if (!opt->save(true))
            return false;
        QByteArray part;
        opt->fInternetId.serialize(part);
        Request request(SetInternetId, part);
        peer.send(request);
        TMyMessage reply;
        return peer.next(reply) && reply.code == Done;
    }

    bool openSession(QString& aId) override
    {
        const ViewerLogon logon = logOn(fViewerPort, BaselinePassword);
        if (!logon.ok) {
            qWarning("logon failed: %s", qPrintable(logon.failure));
            return false;
        }
        aId = logon.sessionId;
        fLogons.insert(aId, logon);
        return true;
    }
    // The log-off channel: one word, answered with 1 once the session has ended.
    bool endSession(const QString& aId) override
    {
        auto logOff = openProvenChannel(fViewerPort, ViewerConnection::ChannelLogOff, fLogons.value(aId));
        int ended = 0;
        return logOff && logOff->writeInt(1) && logOff->readInt(ended) && ended == 1;
    }

private:
    IsolatedEnv fEnv;
    QProcess fHost;
    QString fEndpoint;
    QString fFile;
    quint16 fViewerPort = 0;
    quint16 fIdServerPort = 0;
    QMap<QString, ViewerLogon> fLogons;
};

} // namespace qovtest::settingslink
