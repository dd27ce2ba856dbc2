// Latency of the real program as a viewer sees it: a command's round trip, a whole logon, and the end of an idle
// host after SIGTERM. The viewer here is written on plain blocking sockets, so only the host's own waits count.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QThread>
#include <QUuid>

#include <functional>
#include <memory>

#include <signal.h>
#include <unistd.h>

#include "command_viewer.h"
#include "global_const.h"
#include "my_encryption.h"
#include "my_message.h"
#include "my_zlib_compressor.h"
#include "process_end.h"
#include "road_process.h"
#include "test_support.h"
#include "version.h"
#include "viewer_host.h"
#include "wire_format.h"

namespace {

const QString Password = QStringLiteral("bench-latency-7");
constexpr int WaitMs = 15000;

QByteArray be32(qint32 aValue)
{
    return TWireWriter::encode<qint32>(aValue, TByteOrder::BigEndian);
}

// A viewer connection on a blocking socket of this thread: every wait is the socket's own, none is polled.
class BenchViewer
{
public:
    bool open(quint16 aPort, int aChannel, const QString& aSessionId)
    {
        fSocket.connectToHost(QStringLiteral("127.0.0.1"), aPort);
        if (!fSocket.waitForConnected(WaitMs))
            return false;
        fSocket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        return write(be32(TVersion::ProtocolVersion) + be32(0) + be32(aChannel) + aSessionId.toUtf8() + "\r\n");
    }

    bool write(const QByteArray& aBytes)
    {
        if (fSocket.write(aBytes) != aBytes.size())
            return false;
        // Also sends what the TLS layer still holds (its Finished message right after the handshake).
        while (fSocket.bytesToWrite() > 0) {
            if (!fSocket.waitForBytesWritten(WaitMs))
                return false;
        }
        return true;
    }

    bool read(int aCount, QByteArray& aBytes)
    {
        const QDeadlineTimer deadline(WaitMs);
        while (fSocket.bytesAvailable() < aCount) {
            if (deadline.hasExpired() || !fSocket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
                return false;
        }
        aBytes = fSocket.read(aCount);
        return aBytes.size() == aCount;
    }

    bool readBe32(qint32& aValue)
    {
        QByteArray bytes;
        if (!read(4, bytes))
            return false;
        aValue = TWireReader::decode<qint32>(bytes.constData(), TByteOrder::BigEndian);
        return true;
    }

    template <typename T> bool readLe(T& aValue)
    {
        QByteArray bytes;
        if (!read(sizeof(T), bytes))
            return false;
        aValue = TWireReader::decode<T>(bytes.constData(), TByteOrder::LittleEndian);
        return true;
    }

    // The road's session-key proof.
    bool prove(quint32 aKey)
    {
        QByteArray proof;
        qint32 length = 0;
        QByteArray answer;
        return TMyEncryption::encryptStrUtf16(aKey, GlobalConst::R_AUTH_TEST_PHRASE, proof)
            && write(be32(proof.size()) + proof) && readBe32(length) && length > 0 && read(length, answer)
            && write(be32(1));
    }

    bool startTls()
    {
        fSocket.setPeerVerifyMode(QSslSocket::VerifyNone);
        fSocket.startClientEncryption();
        if (!fSocket.waitForEncrypted(WaitMs))
            return false;
        qint32 hello = 0;
        return write(TWireWriter::encode<qint32>(70250, TByteOrder::LittleEndian)) && readLe(hello);
    }

    // One turn: 10 with the messages, or 20 with none.
    bool sendTurn(QList<TMyMessage*>& aMessages)
    {
        TWireWriter turn(TByteOrder::LittleEndian);
        turn.int32(aMessages.isEmpty() ? 20 : 10);
        for (TMyMessage* message : qAsConst(aMessages)) {
            QByteArray bytes;
            message->serialize(bytes);
            turn.int64(bytes.size()).bytes(bytes);
        }
        if (!aMessages.isEmpty())
            turn.int64(0);
        qDeleteAll(aMessages);
        aMessages.clear();
        return write(turn.take());
    }

    // The host's turn; aClosed for its 30.
    bool receiveTurn(QList<QByteArray>& aMessages, bool& aClosed)
    {
        qint32 command = 0;
        if (!readLe(command))
            return false;
        aClosed = command == 30;
        if (command != 10)
            return true;
        for (;;) {
            qint64 length = 0;
            QByteArray entry;
            if (!readLe(length))
                return false;
            if (length <= 0)
                return true;
            if (!read(static_cast<int>(length), entry))
                return false;
            aMessages.append(entry);
        }
    }

private:
    QSslSocket fSocket;
};

TMyMessage* message(int aCode, int aInt32 = 0, const QString& aText = QString(), const QByteArray& aData = {})
{
    auto* msg = new TMyMessage;
    msg->code = aCode;
    msg->int_32_param = aInt32;
    msg->string_param = aText;
    msg->data = aData;
    return msg;
}

struct Logon
{
    QString sessionId;
    quint32 key = 0;
};

// A whole logon as a viewer that answers every host message in its next turn; true once the host closed the
// channel after the proof.
bool logOn(quint16 aPort, Logon& aLogon)
{
    aLogon.sessionId = QUuid::createUuid().toString();
    BenchViewer viewer;
    qint32 word = 0;
    QByteArray words;
    if (!viewer.open(aPort, 3, aLogon.sessionId) || !viewer.readBe32(word) || !viewer.write(be32(777))
        || !viewer.read(16, words) || !viewer.write(be32(0)) || !viewer.readBe32(word) || !viewer.write(be32(0))
        || !viewer.startTls())
        return false;
    QList<TMyMessage*> outgoing;
    QByteArray key;
    for (bool closed = false; !closed;) {
        QList<QByteArray> incoming;
        if (!viewer.sendTurn(outgoing) || !viewer.receiveTurn(incoming, closed))
            return false;
        for (const QByteArray& bytes : qAsConst(incoming)) {
            TMyMessage received;
            received.unSerialize(bytes);
            switch (received.code) {
            case 2:
                outgoing.append(message(3, 1, Password));
                break;
            case 6: {
                TVersion version;
                version.product = QStringLiteral("bench viewer");
                version.version = TVersion::BuildNumber;
                QByteArray document;
                version.serialize(document);
                outgoing.append(message(8, 0, QString(), document));
                break;
            }
            case 8:
                outgoing.append(message(9));
                break;
            case 10: {
                key = received.data;
                aLogon.key = TMyEncryption::addOpenSSLKey(key);
                const QString text = QUuid::createUuid().toString();
                QByteArray proof;
                if (!TMyEncryption::encryptStrUtf16(aLogon.key, text, proof))
                    return false;
                outgoing.append(message(7, 0, text, proof));
                break;
            }
            default:
                return false;
            }
        }
    }
    return aLogon.key != 0;
}

// One command channel: the test command's echo, up to the decrypted result.
bool commandRoundTrip(quint16 aPort, const Logon& aLogon)
{
    BenchViewer viewer;
    const QByteArray request = qovtest::sealCommand(
        aLogon.key, qovtest::commandPlain(qovtest::commandListText({ QStringLiteral("bench"), QStringLiteral("1") })));
    if (!viewer.open(aPort, 2, aLogon.sessionId) || !viewer.prove(aLogon.key) || !viewer.write(qovtest::frameCommand(request)))
        return false;
    qint32 word = 0;
    while (viewer.readBe32(word) && word == 0) {
    }
    qint32 hasResult = 0;
    qint32 length = 0;
    QByteArray body;
    QByteArray plain;
    if (word != 1 || !viewer.readBe32(hasResult) || hasResult != 1 || !viewer.readBe32(length) || length <= 0
        || !viewer.read(length, body) || !TMyEncryption::decryptData(aLogon.key, body)
        || !TMyZLibCompressor::gzipDecompress(body, plain))
        return false;
    return viewer.write(be32(1));
}

// The private X server that the host's tray process shows itself on, for the whole run.
void ensureDisplay()
{
    static qovtest::TestXvfb xvfb;
    if (xvfb.isRunning())
        qputenv("DISPLAY", xvfb.display().toLocal8Bit());
}

qovtest::ViewerTestHost& sharedHost()
{
    ensureDisplay();
    static qovtest::ViewerTestHost host;
    static const bool started = host.start(Password);
    Q_UNUSED(started)
    return host;
}

// Runs aStep once per iteration and reports its own time; the first failure ends the benchmark.
void timeEach(benchmark::State& aState, const std::function<bool()>& aStep, const char* aFailure)
{
    for (auto _ : aState) {
        QElapsedTimer timer;
        timer.start();
        if (!aStep()) {
            aState.SkipWithError(aFailure);
            return;
        }
        aState.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
}

void BM_CommandRoundTrip(benchmark::State& aState)
{
    qovtest::ViewerTestHost& host = sharedHost();
    static Logon logon;
    if (logon.key == 0 && !logOn(host.port(), logon)) {
        aState.SkipWithError("logon failed");
        return;
    }
    timeEach(aState, [&] { return commandRoundTrip(host.port(), logon); }, "command failed");
}
BENCHMARK(BM_CommandRoundTrip)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(50)->ReportAggregatesOnly(true);

void BM_Logon(benchmark::State& aState)
{
    qovtest::ViewerTestHost& host = sharedHost();
    timeEach(aState, [&] {
        Logon logon;
        return logOn(host.port(), logon);
    }, "logon failed");
}
BENCHMARK(BM_Logon)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);

// The host service itself (not the unshare wrapper around it) among this process's descendants.
qint64 hostPid()
{
    for (const qint64 pid : qovtest::descendantPids(getpid())) {
        const QStringList arguments = qovtest::processArguments(pid);
        if (arguments.size() == 1 && arguments.first() == qovtest::hostBinary())
            return pid;
    }
    return 0;
}

// SIGTERM to the end of a host that has been idle for a while after its start.
void BM_IdleShutdown(benchmark::State& aState)
{
    ensureDisplay();
    for (auto _ : aState) {
        qovtest::ViewerTestHost host;
        if (!host.start(Password)) {
            aState.SkipWithError("host did not start");
            return;
        }
        const qint64 pid = hostPid();
        if (pid == 0) {
            aState.SkipWithError("host process not found");
            return;
        }
        // At rest: the tray is up and every start-up step is done. The extra part spreads the signal over the
        // phases of the program's periodic waits.
        QThread::msleep(3000 + QRandomGenerator::global()->bounded(500));
        QElapsedTimer timer;
        timer.start();
        ::kill(static_cast<pid_t>(pid), SIGTERM);
        const QDeadlineTimer deadline(WaitMs);
        while (!qovtest::processGone(pid) && !deadline.hasExpired())
            QThread::usleep(200);
        aState.SetIterationTime(timer.nsecsElapsed() / 1e9);
        if (!qovtest::processGone(pid)) {
            aState.SkipWithError("host did not end");
            return;
        }
    }
}
BENCHMARK(BM_IdleShutdown)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(11)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
