// Viewer logons per second over loopback (one at a time and 16 at once), beside the password hashes alone, the
// resident memory that logons leave in the program, and how fast the program answers a burst of connections.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "auth_protocol.h"
#include "host_opt.h"
#include "host_session_manager.h"
#include "my_openssl_rsa.h"
#include "scrypt.h"
#include "tcp_socket.h"

#include <unistd.h>

// The test viewer, the started program and the process facts are shared with the tests.
#include "road_crowd.h"
#include "road_process.h"
#include "test_support.h"
#include "viewer_client.h"
#include "viewer_host.h"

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
            connection.thread.join();
    }
    quint16 port() const { return fPort.load(); }

protected:
    void run() override
    {
        DescriptorListener server;
        server.onAccepted = [this](qintptr aDescriptor) {
            reapFinished();
            fConnections.emplace_back();
            Connection& connection = fConnections.back();
            connection.thread = std::thread([this, aDescriptor, &connection] {
                serve(aDescriptor);
                connection.finished = true;
            });
        };
        server.listen(QHostAddress::LocalHost, 0);
        fPort = server.serverPort();
        while (!fStop.load())
            server.waitForNewConnection(50);
    }

private:
    struct Connection
    {
        std::thread thread;
        std::atomic<bool> finished { false };
    };

    // A finished thread keeps its stack until it is joined; the memory benchmark would count them all.
    void reapFinished()
    {
        for (auto it = fConnections.begin(); it != fConnections.end();) {
            if (it->finished.load()) {
                it->thread.join();
                it = fConnections.erase(it);
            } else {
                ++it;
            }
        }
    }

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
    std::list<Connection> fConnections;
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

// Resident memory of the program itself, started as a host service, once the threads of 10, 200 and 600 logons
// have ended. Sixteen viewers at a time, each from a network of its own, so that hashes run on many threads at
// once. The program needs a display: run the benchmark under tests/support/with-xvfb.
void BM_ProgramResidentAfterLogons(benchmark::State& aState)
{
    constexpr int Wave = 16;
    qovtest::ViewerTestHost program;
    if (!program.start(Password)) {
        aState.SkipWithError("the program did not start");
        return;
    }
    qint64 pid = 0;
    // The host service is the one started without options (its tray process carries "-tray").
    for (qint64 candidate : qovtest::descendantPids(getpid())) {
        if (qovtest::processArguments(candidate) == QStringList { qovtest::hostBinary() })
            pid = candidate;
    }
    if (pid == 0) {
        aState.SkipWithError("the program's process was not found");
        return;
    }
    // Connection, socket and handler threads end a moment after the viewer has its answer.
    const int idleThreads = qovtest::threadCount(pid);
    const auto settledMiB = [&] {
        QElapsedTimer waited;
        waited.start();
        while (qovtest::threadCount(pid) > idleThreads && waited.elapsed() < 30000)
            QThread::msleep(50);
        return double(qovtest::residentKiB(pid)) / 1024.0;
    };
    int started = 0;
    std::atomic<int> failed { 0 };
    const auto logOnUntil = [&](int aTotal) {
        while (started < aTotal) {
            std::vector<std::thread> viewers;
            for (int i = 0; i < Wave && started < aTotal; ++i, ++started) {
                const QString local = QStringLiteral("127.0.%1.1").arg(started % 200 + 1);
                viewers.emplace_back([&failed, &program, local] {
                    failed += qovtest::logOn(program.port(), Password, local).ok ? 0 : 1;
                });
            }
            for (auto& viewer : viewers)
                viewer.join();
        }
    };
    double before = 0, after10 = 0, after200 = 0, after600 = 0;
    for (auto _ : aState) {
        before = settledMiB();
        logOnUntil(10);
        after10 = settledMiB();
        logOnUntil(200);
        after200 = settledMiB();
        // Past the first waves the slope is what each logon leaves behind for good.
        logOnUntil(600);
        after600 = settledMiB();
    }
    if (failed.load() != 0)
        aState.SkipWithError("a logon failed");
    aState.counters["rss_start_MiB"] = before;
    aState.counters["rss_after_10_MiB"] = after10;
    aState.counters["rss_after_200_MiB"] = after200;
    aState.counters["rss_after_600_MiB"] = after600;
    aState.counters["growth_10_to_200"] = after10 > 0 ? after200 / after10 : 0;
    aState.counters["KiB_per_logon_200_to_600"] = (after600 - after200) * 1024.0 / 400.0;
}
BENCHMARK(BM_ProgramResidentAfterLogons)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 500 logons connect at once to the program, each from a network of its own, and each takes the host's first word
// (no such session) and its last: the time from each connect() to the first word, over the whole burst. The
// program runs under this process's descriptor limit; QOV_HOST_BIN picks another build of it. Run under
// tests/support/with-xvfb.
void BM_ProgramBurstOf500(benchmark::State& aState)
{
    constexpr int Connections = 500;
    qovtest::ViewerTestHost program;
    if (!program.start(Password)) {
        aState.SkipWithError("the program did not start");
        return;
    }
    qovtest::RoadBurst burst;
    qint64 overflows = 0;
    for (auto _ : aState) {
        const qint64 before = qovtest::listenOverflows();
        burst = qovtest::runRoadBurst(program.port(), Connections, 60, 60000);
        overflows = qovtest::listenOverflows() - before;
    }
    aState.counters["p50_ms"] = burst.percentileMs(50);
    aState.counters["p99_ms"] = burst.percentileMs(99);
    aState.counters["max_ms"] = burst.percentileMs(100);
    aState.counters["over_1s"] = double(std::count_if(burst.firstAnswerUs.begin(), burst.firstAnswerUs.end(),
                                                      [](qint64 aUs) { return aUs > 1000000; }));
    aState.counters["answered"] = burst.answered;
    aState.counters["served"] = burst.served;
    aState.counters["closed_unanswered"] = burst.closedUnanswered;
    aState.counters["stalled"] = burst.stalled;
    aState.counters["listen_overflows"] = double(overflows);
}
BENCHMARK(BM_ProgramBurstOf500)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    // As the program does at its start, so that the in-process host below hashes as the program does.
    TSCrypt::limitRetainedMemory();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
