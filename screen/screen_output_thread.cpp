// TScreenOutputThread: one screen-stream record at a time, relayed to the viewer as small named steps.
#include "screen_output_thread.h"

#include "ipc_socket.h"
#include "my_encryption.h"
#include "my_socket_base.h"
#include "screen_channel_wire.h"
#include "wire_format.h"
#include "work_channel.h"

#include <QElapsedTimer>
#include <QMutexLocker>
#include <QScopeGuard>

#include <memory>

TScreenOutputThread::TScreenOutputThread(TVersion& aVersion, TMySocketBase& aViewer, QString aSessionId,
                                         TIOSynchronizer& aSync, TMsgManager<TMyMessage>& aFusQueue,
                                         TMsgManager<TMyMessage>& aViewerQueue, unsigned int aNonce,
                                         TSessionKeyLookup aLookup)
    : TScreenBridgeThread(aViewer, std::move(aSessionId), aSync, aFusQueue, aViewerQueue, aNonce,
                          std::move(aLookup))
{
    fVersion.assign(aVersion);
}

TScreenOutputThread::~TScreenOutputThread()
{
    requestStop();
    wait();
}

bool TScreenOutputThread::getTermSessionParameters(QString aEndpoint, TXmlRspConfigMsg& aParameters,
                                                   const std::function<bool()>& aStopped)
{
    const std::unique_ptr<TIpcSocket> socket = connectEndpoint(
        aEndpoint, TerminalInfoConnectTimeoutMs, [&aStopped] { return aStopped && aStopped(); });
    if (!socket)
        return false;
    const auto close = qScopeGuard([&socket] { socket->myTerminate(); });
    TWorkChannel channel(*socket);
    QByteArray document;
    if (!channel.writeWord(TWorkChannel::TerminalSessionInfo)
        || !channel.readBlock(document, 1, MaxTerminalInfoLength) || !channel.writeWord(0))
        return false;
    aParameters.unSerialize(document);
    return true;
}

QByteArray TScreenOutputThread::streamOpening()
{
    QByteArray config;
    fConfig.serialize(config);
    QByteArray version;
    fVersion.serialize(version);
    TWireWriter writer(TByteOrder::BigEndian);
    writer.uint32(TWorkChannel::ScreenStream).uint32(fNonce);
    writer.int32(config.size()).bytes(config).int32(version.size()).bytes(version);
    return writer.take();
}

void TScreenOutputThread::run()
{
    const auto closeConnection = qScopeGuard([this] { dropWork(); });
    if (!takeSessionKey())
        return;
    const QByteArray opening = streamOpening();
    while (!isStopRequested()) {
        if (!work()) {
            if (!pause(reconnectWait()))
                return;
            if (!connectWork(opening))
                continue;
        }
        TWorkChannel stream(*work());
        switch (serveRecord(stream)) {
        case Continue:
            break;
        case Reconnect:
            dropWork();
            break;
        case End:
            return;
        }
    }
}

TScreenOutputThread::TStep TScreenOutputThread::serveRecord(TWorkChannel& aStream)
{
    qint32 kind = 0;
    if (!aStream.readWord(kind))
        return writeViewer(TViewerMessageWriter::noFrame()) ? Reconnect : End;

    bool drainQueue = true;
    TStep step = Continue;
    switch (kind) {
    case TWorkChannel::ScreenIdle:
        step = writeViewer(TViewerMessageWriter::noFrame()) ? Continue : End;
        break;
    case TWorkChannel::ScreenFrames:
        step = serveFrames(aStream, drainQueue);
        break;
    case TWorkChannel::ScreenViewerData:
        step = serveViewerData(aStream, drainQueue);
        break;
    case TWorkChannel::ScreenHostMessage:
        step = serveHostMessage(aStream, drainQueue);
        break;
    default:
        break; // nothing more follows an unknown kind
    }
    if (step != Continue || !drainQueue)
        return step;
    return drainViewerQueue() ? Continue : End;
}

TScreenOutputThread::TStep TScreenOutputThread::readBlock(TWorkChannel& aStream, qint32 aMaxLength,
                                                          QByteArray& aBlock, bool& aDrainQueue)
{
    aBlock.clear();
    qint32 length = 0;
    if (!aStream.readWord(length) || length > aMaxLength)
        return Reconnect;
    if (length < 1) {
        // Consumed without an answer, and the viewer queue waits for the next record.
        aDrainQueue = false;
        return Continue;
    }
    return work()->readData(length, aBlock) ? Continue : Reconnect;
}

TScreenOutputThread::TStep TScreenOutputThread::serveFrames(TWorkChannel& aStream, bool& aDrainQueue)
{
    QByteArray records;
    const TStep step = readBlock(aStream, TWorkChannel::MaxBlockLength, records, aDrainQueue);
    if (step != Continue)
        return step;
    if (records.isEmpty())
        return writeViewer(TViewerMessageWriter::noFrame()) ? Continue : End;
    // Records that do not fit their bytes are never walked: the stream cannot be trusted after them.
    QList<QByteArray> chunks;
    if (!TFrameChunker::split(records, chunks))
        return Reconnect;
    records.clear();
    // The acknowledgement lets the work process take its next frame: it goes once this frame has gone out to the
    // viewer, so the next frame holds every change made while the viewer was taking this one.
    if (!sendChunks(chunks) || !awaitViewerRoom())
        return End;
    awaitFrameWindow();
    return aStream.writeWord(TWorkChannel::ScreenAck) ? Continue : Reconnect;
}

TScreenOutputThread::TStep TScreenOutputThread::serveViewerData(TWorkChannel& aStream, bool& aDrainQueue)
{
    QByteArray data;
    const TStep step = readBlock(aStream, TWorkChannel::MaxDocumentLength, data, aDrainQueue);
    if (step != Continue || data.isEmpty())
        return step;
    if (!aStream.writeWord(TWorkChannel::ScreenAck))
        return Reconnect;
    QByteArray sealed;
    if (TSealedPayload::seal(fKeyHandle, data, sealed) != TSealedPayload::Ok)
        return End;
    return writeViewer(TViewerMessageWriter::withEnvelope(TViewerMessageWriter::HostData, sealed)) ? Continue : End;
}

TScreenOutputThread::TStep TScreenOutputThread::serveHostMessage(TWorkChannel& aStream, bool& aDrainQueue)
{
    QByteArray document;
    const TStep step = readBlock(aStream, TWorkChannel::MaxDocumentLength, document, aDrainQueue);
    if (step != Continue || document.isEmpty())
        return step;
    if (!aStream.writeWord(TWorkChannel::ScreenAck))
        return Reconnect;
    auto message = std::make_unique<TMyMessage>();
    message->unSerialize(document);
    fFusQueue.addInMsg(message.release());
    return Continue;
}

bool TScreenOutputThread::drainViewerQueue()
{
    while (TMyMessage* taken = fViewerQueue.takeOutMsg()) {
        const std::unique_ptr<TMyMessage> message(taken);
        QByteArray document;
        QByteArray sealed;
        if (!message->serialize(document) || TSealedPayload::seal(fKeyHandle, document, sealed) != TSealedPayload::Ok
            || !writeViewer(TViewerMessageWriter::withEnvelope(TViewerMessageWriter::HostMessage, sealed)))
            return false;
    }
    return true;
}

bool TScreenOutputThread::sendChunks(QList<QByteArray>& aChunks)
{
    if (!writeViewer(TViewerMessageWriter::frameBegin()))
        return false;
    for (QByteArray& chunk : aChunks) {
        if (!TMyEncryption::encryptData(fKeyHandle, chunk)
            || !writeViewer(TViewerMessageWriter::withEnvelope(TViewerMessageWriter::FrameChunk, chunk)))
            return false;
        chunk = QByteArray(); // what waits for a slow viewer is held once, by its socket
    }
    return true;
}

bool TScreenOutputThread::writeViewer(const QByteArray& aBytes)
{
    if (!awaitViewerRoom())
        return false;
    QMutexLocker lock(&fSync.fWriteLock);
    return fViewer.writeData(aBytes);
}

bool TScreenOutputThread::awaitViewerRoom()
{
    if (fViewer.unsentBytes() <= ViewerRoomBytes)
        return true;
    // Only this thread writes to the viewer, so while it waits what the viewer has not taken can only go down: a
    // fall below the least seen is progress. The system's send queue counts too: a large one takes nothing more
    // from this process until much of it has drained, which at a slow viewer's pace can take longer than the limit.
    qint64 least = fViewer.untakenBytes();
    QElapsedTimer sinceTaken;
    sinceTaken.start();
    while (fViewer.unsentBytes() > ViewerRoomBytes) {
        if (fViewer.isTerminated() || !pause(UnsentPollMs))
            return false;
        const qint64 untaken = fViewer.untakenBytes();
        if (untaken < least) {
            least = untaken;
            sinceTaken.restart();
        } else if (sinceTaken.elapsed() >= NoDrainLimitMs) {
            return false;
        }
    }
    return true;
}

void TScreenOutputThread::awaitFrameWindow()
{
    fSync.fFrameWindow.tryAcquire(1, FrameWindowWaitMs);
}

void TScreenOutputThread::stopRequested()
{
    TScreenBridgeThread::stopRequested();
    fSync.fFrameWindow.release();
}
