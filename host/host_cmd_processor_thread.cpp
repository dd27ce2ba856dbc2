// The command channel: request reading and checking, the watch over the worker, the answer, and the commands.
#include "host_cmd_processor_thread.h"

#include "common_utils.h"
#include "global_host.h"
#include "host_session.h"
#include "host_session_manager.h"
#include "my_socket_base.h"
#include "wire_format.h"
#include "tick_count.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QScopeGuard>

namespace {

// The decoded content of one request.
struct TCommandRequest
{
    int command = 0;
    QList<QString> args;
    QByteArray data;
};

// Reads the length-prefixed request and turns it into its plain content; false ends the exchange unanswered.
bool readPlainRequest(TMySocketBase& aSocket, quint32 aKeyHandle, QByteArray& aPlain)
{
    int length = 0;
    if (!aSocket.readInt32(length, TByteOrder::BigEndian))
        return false;
    // An oversized length is refused before anything is read or allocated for it.
    if (length < 1 || length > THostCmdProcessorThread::MaxRequestLength)
        return false;
    QByteArray body;
    if (!aSocket.readData(length, body))
        return false;
    return TSealedPayload::open(aKeyHandle, std::move(body), aPlain, THostCmdProcessorThread::MaxInflatedLength)
           == TSealedPayload::Ok;
}

// Splits the plain content into the string list and the request bytes; a malformed content is refused.
bool parseRequest(const QByteArray& aPlain, TCommandRequest& aRequest)
{
    TWireReader reader(aPlain, TByteOrder::LittleEndian);
    qint32 textLength = 0;
    QByteArray text;
    if (!reader.int32(textLength) || textLength < 1 || !reader.bytes(textLength, text))
        return false;
    QList<QString> items = TCommonUtils::parseStringListUtf16(text);
    if (items.isEmpty())
        return false;
    // A text that is no decimal number reads as 0, which is no command.
    const int command = items.takeLast().toInt();
    if (command == 0)
        return false;
    aRequest.command = command;
    aRequest.args = items;
    aRequest.data = aPlain.mid(int(reader.position()));
    return true;
}

// The encrypted, compressed result of a finished worker; false when it cannot be built.
bool buildResultEnvelope(const THostCmdProcessorThread& aWorker, quint32 aKeyHandle, QByteArray& aEnvelope)
{
    QList<QString> items = aWorker.results;
    items.append(QString::number(aWorker.result));
    const QByteArray text = TCommonUtils::saveTextAsStringListUtf16(items);

    const QByteArray plain =
        TWireWriter(TByteOrder::LittleEndian).int32(text.size()).bytes(text).bytes(aWorker.resultData).take();
    return TSealedPayload::seal(aKeyHandle, plain, aEnvelope) == TSealedPayload::Ok;
}

QByteArray bigEndianInt32(qint32 aValue)
{
    return TWireWriter::encode<qint32>(aValue, TByteOrder::BigEndian);
}

// Sends the end mark and the result (or its absence) as one write, so no other bytes can come between them.
bool writeAnswer(TMySocketBase& aSocket, const THostCmdProcessorThread& aWorker, quint32 aKeyHandle)
{
    QByteArray answer = bigEndianInt32(1);
    if (aWorker.result == 0) {
        answer.append(bigEndianInt32(-1));
    } else {
        QByteArray envelope;
        if (!buildResultEnvelope(aWorker, aKeyHandle, envelope))
            return false;
        answer.append(bigEndianInt32(1));
        answer.append(bigEndianInt32(envelope.size()));
        answer.append(envelope);
    }
    return aSocket.writeData(answer);
}

// Waits for the worker, writing a progress word for every interval it still runs. True once the worker has
// done its command; false when it ended without, or the connection went away.
bool watchWorker(TMySocketBase& aSocket, THostCmdProcessorThread& aWorker)
{
    for (;;) {
        if (aWorker.done.load(std::memory_order_acquire))
            return true;
        if (aWorker.isFinished() || !aSocket.isConnected() || aSocket.isTerminated())
            return false;
        // Returns early when the worker ends, so a quick command costs no interval.
        if (!aWorker.wait(THostCmdProcessorThread::ProgressIntervalMs)
            && !aWorker.done.load(std::memory_order_acquire)) {
            if (!aSocket.writeInt32(0, TByteOrder::BigEndian))
                return false;
        }
    }
}

// An old viewer does not acknowledge the answer: it is given aMs to read it before the connection closes. The
// connection's end cuts the grace short (so does a stop of the connection's thread, which ends it); whatever the
// viewer sends meanwhile is read past.
void giveOldViewerGrace(TMySocketBase& aSocket, int aMs)
{
    const QDeadlineTimer grace(aMs);
    QByteArray unused;
    while (!grace.hasExpired() && aSocket.checkForDataOnSource(int(qMax<qint64>(grace.remainingTime(), 1)))) {
        if (!aSocket.readData(aSocket.unreadBytes(), unused))
            return;
    }
}

} // namespace

THostCmdProcessorThread::THostCmdProcessorThread(QString aSessionId, int aCommand, QList<QString> aArgs,
                                                 QByteArray aData)
    : sessionId(std::move(aSessionId))
    , command(aCommand)
    , args(std::move(aArgs))
    , requestData(std::move(aData))
{
}

THostCmdProcessorThread::~THostCmdProcessorThread()
{
    requestStop();
    wait();
}

void THostCmdProcessorThread::doTransportCmd(TMySocketBase& aSocket, THostSession* aSession)
{
    if (!aSession)
        return;
    const quint32 keyHandle = aSession->keyHandle;

    QByteArray plain;
    if (!readPlainRequest(aSocket, keyHandle, plain))
        return;
    TCommandRequest request;
    if (!parseRequest(plain, request))
        return;
    plain.clear();

    THostCmdProcessorThread worker(aSession->id, request.command, request.args, request.data);
    const auto stopWorker = qScopeGuard([&worker] {
        worker.requestStop();
        worker.wait();
    });
    worker.start();

    if (!watchWorker(aSocket, worker))
        return;
    if (!writeAnswer(aSocket, worker, keyHandle))
        return;

    if (aSession->peerVersion.version < FirstAcknowledgingBuild) {
        giveOldViewerGrace(aSocket, OldPeerGraceMs);
    } else {
        int acknowledgement = 0;
        aSocket.readInt32(acknowledgement, TByteOrder::BigEndian); // its value and its failure change nothing
    }
}

void THostCmdProcessorThread::run()
{
    if (command == 0)
        return;
    // The session may have ended since the channel's proof; an ended one gets no answer.
    THostSession* session = TGlobalHost::fSessionManager.getSessionById(sessionId, false);
    if (!session)
        return;

    switch (command) {
    case CommandTest: {
        // Never sent without an argument by the viewer; then the echo is an empty text.
        const QString first = args.isEmpty() ? QString() : args.first();
        result = CommandTest;
        qDebug().noquote().nospace() << "R_TEST: " << escapeForLog(first);
        results.append(first);
        break;
    }
    case CommandKeepAlive:
        session->lastActivity.store(TTickCount::msecSinceEpoch());
        result = CommandKeepAlive;
        break;
    default:
        break;
    }
    done.store(true, std::memory_order_release);
}

QString THostCmdProcessorThread::escapeForLog(const QString& aText)
{
    QString line;
    line.reserve(aText.size());
    for (const QChar c : aText) {
        const ushort code = c.unicode();
        if (c == QLatin1Char('\\'))
            line += QStringLiteral("\\\\");
        else if (code < 0x20 || (code >= 0x7f && code <= 0x9f))
            line += QStringLiteral("\\x%1").arg(code, 2, 16, QLatin1Char('0'));
        else if (code == 0x2028 || code == 0x2029)
            line += QStringLiteral("\\u%1").arg(code, 4, 16, QLatin1Char('0'));
        else
            line += c;
    }
    return line;
}
