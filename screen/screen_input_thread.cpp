// TScreenInputThread: the viewer's messages read in turn with the keep-alives and host messages of the work process.
#include "screen_input_thread.h"

#include "my_encryption.h"
#include "my_socket_base.h"
#include "wire_format.h"
#include "work_channel.h"

#include <QMutexLocker>
#include <QScopeGuard>

#include <memory>

TScreenInputThread::TScreenInputThread(TMySocketBase& aViewer, QString aSessionId, TIOSynchronizer& aSync,
                                       TMsgManager<TMyMessage>& aFusQueue, TMsgManager<TMyMessage>& aViewerQueue,
                                       unsigned int aNonce, TSessionKeyLookup aLookup)
    : TScreenBridgeThread(aViewer, std::move(aSessionId), aSync, aFusQueue, aViewerQueue, aNonce,
                          std::move(aLookup))
{
}

TScreenInputThread::~TScreenInputThread()
{
    requestStop();
    wait();
}

QByteArray TScreenInputThread::streamOpening() const
{
    return TWireWriter(TByteOrder::BigEndian).uint32(TWorkChannel::InputStream).uint32(fNonce).take();
}

void TScreenInputThread::run()
{
    const auto closeConnection = qScopeGuard([this] { dropWork(); });
    fSinceKeepAlive.start();
    if (!takeSessionKey())
        return;
    const QByteArray opening = streamOpening();
    TSocketByteSource source(fViewer);
    TScreenChannelReader reader(source);
    QElapsedTimer sinceViewer;
    sinceViewer.start();

    while (!isStopRequested()) {
        if (!work() && reconnectWait() == 0)
            connectWork(opening);
        sendHostMessages();
        keepAlive();

        const int keepAliveDue = int(qMax<qint64>(KeepAliveIntervalMs + 1 - fSinceKeepAlive.elapsed(), 1));
        if (!fViewer.checkForDataOnSource(qMin(ViewerWaitSliceMs, keepAliveDue))) {
            if (fViewer.isTerminated() || !fViewer.isConnected() || sinceViewer.elapsed() >= fViewer.readTimeout())
                return;
            continue;
        }
        QMutexLocker lock(&fSync.fReadLock);
        if (!reader.readNext(*this))
            return;
        sinceViewer.restart();
    }
}

void TScreenInputThread::sendHostMessages()
{
    while (TMyMessage* taken = fFusQueue.takeOutMsg()) {
        const std::unique_ptr<TMyMessage> message(taken);
        QByteArray document;
        message->serialize(document);
        forward(TWorkChannel::InputHostMessage, document);
    }
}

void TScreenInputThread::keepAlive()
{
    if (fSinceKeepAlive.elapsed() <= KeepAliveIntervalMs)
        return;
    if (work()) {
        TWorkChannel stream(*work());
        qint32 answer = 0;
        if (!stream.writeWord(TWorkChannel::InputKeepAlive) || !stream.readWord(answer)) {
            dropWork();
            return;
        }
    }
    fSinceKeepAlive.restart();
}

void TScreenInputThread::forward(qint32 aKind, const QByteArray& aBlock)
{
    if (!work())
        return;
    TWorkChannel stream(*work());
    qint32 answer = 0;
    if (!stream.writeRecord(aKind, aBlock) || !stream.readWord(answer))
        dropWork();
}

bool TScreenInputThread::onInputRecords(const QByteArray& aSealed)
{
    if (fInputBlocked)
        return true;
    QByteArray records;
    if (TSealedPayload::open(fKeyHandle, aSealed, records, MaxInflatedInput) != TSealedPayload::Ok)
        return false;
    forward(TWorkChannel::InputRecords, records);
    return true;
}

bool TScreenInputThread::onEndInput()
{
    return false;
}

bool TScreenInputThread::onInputBlock(qint32 aValue)
{
    fInputBlocked = aValue != 0;
    return true;
}

bool TScreenInputThread::onFrameAck()
{
    // Only this thread gives permits back, so the check and the release cannot race another giver.
    if (fSync.fFrameWindow.available() < FrameWindowPermits)
        fSync.fFrameWindow.release();
    return true;
}

bool TScreenInputThread::onViewerMessage(const QByteArray& aEnvelope)
{
    QByteArray document = aEnvelope;
    if (!TMyEncryption::decryptData(fKeyHandle, document))
        return false;
    auto message = std::make_unique<TMyMessage>();
    message->unSerialize(document);
    fViewerQueue.addInMsg(message.release());
    return true;
}

bool TScreenInputThread::onViewerData(const QByteArray& aEnvelope)
{
    QByteArray data = aEnvelope;
    if (!TMyEncryption::decryptData(fKeyHandle, data))
        return false;
    forward(TWorkChannel::InputViewerData, data);
    return true;
}
