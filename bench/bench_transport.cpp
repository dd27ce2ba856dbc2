// Throughput of the framed transport beside the bare socket threads, over a local link and loopback TCP.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTcpServer>

#include <memory>

#include "ipc_server.h"
#include "ipc_socket.h"
#include "msg_transport_thread.h"
#include "tcp_socket.h"

namespace {
enum Kind { Local = 0, Tcp = 1 };

class AdoptingTcpServer : public QTcpServer
{
public:
    qintptr fDescriptor = -1;

protected:
    void incomingConnection(qintptr aDescriptor) override { fDescriptor = aDescriptor; }
};

struct Pair
{
    std::unique_ptr<TMySocketBase> client;
    std::unique_ptr<TMySocketBase> server;
};

// Two connected socket threads: one connected out, one adopted the accepted connection.
Pair connectPair(int aKind)
{
    Pair pair;
    qintptr descriptor = -1;
    if (aKind == Tcp) {
        AdoptingTcpServer listener;
        listener.listen(QHostAddress::LocalHost, 0);
        pair.client.reset(new TTCPSocket);
        pair.client->setHost(QStringLiteral("127.0.0.1"));
        pair.client->setPort(listener.serverPort());
        pair.client->start();
        listener.waitForNewConnection(5000);
        descriptor = listener.fDescriptor;
        pair.server.reset(new TTCPSocket);
    } else {
        const QString name = QStringLiteral("qov_bench_%1").arg(QRandomGenerator::global()->generate64());
        TIpcServer listener;
        QObject::connect(&listener, &TIpcServer::processNewConnection,
                         [&descriptor](quintptr aDescriptor) { descriptor = qintptr(aDescriptor); });
        listener.listen(name);
        pair.client.reset(new TIpcSocket);
        pair.client->setHost(name);
        pair.client->start();
        listener.waitForNewConnection(5000);
        pair.server.reset(new TIpcSocket);
    }
    pair.server->setDescriptor(descriptor);
    pair.server->start();
    pair.client->waitConnected(5000);
    pair.server->waitConnected(5000);
    return pair;
}

// Incompressible bytes: the transport's zlib pass gains nothing and costs the most.
QByteArray message(int aSize)
{
    QByteArray bytes(aSize, Qt::Uninitialized);
    QRandomGenerator rng(42);
    rng.fillRange(reinterpret_cast<quint32*>(bytes.data()), aSize / 4);
    return bytes;
}

void setLabel(benchmark::State& aState)
{
    aState.SetLabel(aState.range(0) == Tcp ? "loopback tcp" : "local socket");
}

void BM_FramedTransport(benchmark::State& aState)
{
    Pair pair = connectPair(int(aState.range(0)));
    if (!pair.client->isConnected() || !pair.server->isConnected()) {
        aState.SkipWithError("no connection");
        return;
    }
    TMsgTransportThread sender(*pair.client, 0), receiver(*pair.server, 0);
    sender.start();
    receiver.start();
    sender.waitForInit();
    receiver.waitForInit();
    QByteArray data = message(int(aState.range(1)));
    for (auto _ : aState) {
        sender.send(1, data);
        int code = 0;
        QByteArray got;
        while (!receiver.read(code, got)) {
            if (!receiver.isRunning()) {
                aState.SkipWithError("transport ended");
                return;
            }
            QThread::yieldCurrentThread();
        }
        benchmark::DoNotOptimize(got.data());
    }
    aState.SetBytesProcessed(aState.iterations() * aState.range(1));
    setLabel(aState);
}

void BM_RawSocket(benchmark::State& aState)
{
    Pair pair = connectPair(int(aState.range(0)));
    if (!pair.client->isConnected() || !pair.server->isConnected()) {
        aState.SkipWithError("no connection");
        return;
    }
    QByteArray data = message(int(aState.range(1)));
    for (auto _ : aState) {
        pair.client->writeData(data);
        QByteArray got;
        if (!pair.server->readData(data.size(), got)) {
            aState.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize(got.data());
    }
    aState.SetBytesProcessed(aState.iterations() * aState.range(1));
    setLabel(aState);
}

void sizesAndKinds(benchmark::internal::Benchmark* aBench)
{
    for (int kind : { Local, Tcp })
        for (int size : { 64 * 1024, 4 * 1024 * 1024 })
            aBench->Args({ kind, size });
    aBench->UseRealTime()->Unit(benchmark::kMicrosecond);
}
} // namespace

BENCHMARK(BM_FramedTransport)->Apply(sizesAndKinds);
BENCHMARK(BM_RawSocket)->Apply(sizesAndKinds);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
