// Viewer logons per second over loopback (one at a time and 16 at once), beside the password hashes alone.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "auth_protocol.h"
#include "host_opt.h"
#include "host_session_manager.h"
#include "my_openssl_rsa.h"
#include "tcp_socket.h"

// The test viewer is shared with the tests; benchmarks do not link the test support library.
#include "viewer_client.h"

namespace {

const QString Password = QStringLiteral("bench-password");

// Hands each accepted descriptor to a callback instead of wrapping it in a socket object.
class DescriptorListener : public QTcpServer
{
public:
    std::function<void(qintptr)> onAccepted;

protected:
    void incomingConnection(qintptr aDescriptor) override { onAccepted(aDescriptor); }
};

// The host's side for the benchmark: accepts on loopback and runs, per connection on a thread of its own, the
// road's preamble for channel 3 and then the logon, as the host service does.
// Owner: the benchmark's static host. Stop request: fStop. Awaited by: its destructor (connection threads too).
class BenchHost : public QThread
{
public:
    BenchHost()
    {
        THostOpt options;
        options.fSecurity.setAuthKindActive(THostOptSecurity::AuthKindPassword, true);
        options.fSecurity.pwd_hash = THostOptSecurity::makePasswordHash(Password);
        TMyOpenSSLRSA::generateCertificate(options.fCertificate.certificate, options.fCertificate.private_key,
                                           QStringLiteral("bench"), QStringLiteral("bench"));
        options.save(true);
        start();
        while (fPort.load() == 0)
            QThread::msleep(1);
    }
    ~BenchHost() override
    {
        fStop = true;
        wait();
        for (auto& connection : fConnections)
            connection.join();
    }
    quint16 port() const { return fPort.load(); }

protected:
    void run() override
    {
        DescriptorListener server;
        server.onAccepted = [this](qintptr aDescriptor) {
            fConnections.emplace_back([this, aDescriptor] { serve(aDescriptor); });
        };
        server.listen(QHostAddress::LocalHost, 0);
        fPort = server.serverPort();
        while (!fStop.load())
            server.waitForNewConnection(50);
    }

private:
    void serve(qintptr aDescriptor)
    {
        TTCPSocket socket;
        socket.setDescriptor(aDescriptor);
        socket.start();
        int version = 0, cascade = 0, type = 0;
        QString id;
        if (socket.waitConnected(5000) && socket.readInt32(version, TByteOrder::BigEndian) && socket.readInt32(cascade, TByteOrder::BigEndian)
            && socket.readInt32(type, TByteOrder::BigEndian) && socket.readLn(id, QStringLiteral("\r\n"))) {
            id = id.trimmed();
            TAuthProtocol::serveChannel(socket, id, fRegistry.getSessionById(id, false), true, fRegistry);
        }
        socket.myTerminate();
    }

    std::atomic<bool> fStop { false };
    std::atomic<quint16> fPort { 0 };
    THostSessionManager fRegistry;
    std::vector<std::thread> fConnections;
};

BenchHost& host()
{
    static QTemporaryDir dir;
    static const bool configured = [] {
        TOptBase::fDefaultFileName = dir.filePath(THostOpt::OptionsFileName);
        return true;
    }();
    Q_UNUSED(configured)
    static BenchHost instance;
    return instance;
}

void BM_PasswordHashAlone(benchmark::State& aState)
{
    for (auto _ : aState)
        benchmark::DoNotOptimize(THostOptSecurity::makePasswordHash(Password));
    aState.SetItemsProcessed(aState.iterations());
}
BENCHMARK(BM_PasswordHashAlone)->Unit(benchmark::kMillisecond);

void BM_LogonSequential(benchmark::State& aState)
{
    const quint16 port = host().port();
    for (auto _ : aState) {
        if (!qovtest::logOn(port, Password).ok)
            aState.SkipWithError("logon failed");
    }
    aState.SetItemsProcessed(aState.iterations());
}
BENCHMARK(BM_LogonSequential)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Logon16Concurrent(benchmark::State& aState)
{
    constexpr int Viewers = 16;
    const quint16 port = host().port();
    for (auto _ : aState) {
        std::atomic<int> failed { 0 };
        std::vector<std::thread> viewers;
        for (int i = 0; i < Viewers; ++i)
            viewers.emplace_back([&] { failed += qovtest::logOn(port, Password).ok ? 0 : 1; });
        for (auto& viewer : viewers)
            viewer.join();
        if (failed.load() != 0)
            aState.SkipWithError("a logon failed");
    }
    aState.SetItemsProcessed(aState.iterations() * Viewers);
}
BENCHMARK(BM_Logon16Concurrent)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
