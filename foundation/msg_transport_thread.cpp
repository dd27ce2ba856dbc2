// TMsgTransportThread: supervisor, frame reader and frame writer over one TMySocketBase.
#include "msg_transport_thread.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QScopeGuard>

#include "io_synchronizer.h"
#include "wire_format.h"
#include "my_socket_base.h"
#include "my_zlib_compressor.h"

namespace {
// While the owner has not taken a frame's worth of records, the reader looks again this often.
constexpr int ReaderFullPauseMs = 100;
} // namespace

// ---------------------------------------------------------------------------------------------------------------
TMsgTransportThread::TMsgTransportThread(TMySocketBase& aSocket, unsigned int aKeyHandle)
    : fSocket(aSocket)
    , fKeyHandle(aKeyHandle)
{
}

TMsgTransportThread::~TMsgTransportThread()
{
    requestStop();
    wait();
}

void TMsgTransportThread::run()
{
    TIOSynchronizer sync;
    TInputDataThread reader(fSocket, sync, fKeyHandle, fOnReceived);
    TOutputDataThread writer(fSocket, sync, fKeyHandle);
    {
        QMutexLocker lock(&fMutex);
        fReader = &reader;
        fWriter = &writer;
    }
    const auto stopAndAwait = [&] {
        reader.requestStop();
        writer.requestStop();
        reader.wait();
        writer.wait();
    };
    // Whatever ends the loop: unpublish the workers, then stop and await both.
    const auto stopWorkers = qScopeGuard([&] {
        {
            QMutexLocker lock(&fMutex);
            fReader = nullptr;
            fWriter = nullptr;
        }
        stopAndAwait();
    });
    // A worker that ends wakes the supervisor, which then ends the other.
    const auto wakeSupervisor = [this] { wakePause(); };
    connect(&reader, &QThread::finished, &reader, wakeSupervisor, Qt::DirectConnection);
    connect(&writer, &QThread::finished, &writer, wakeSupervisor, Qt::DirectConnection);
    reader.start();
    writer.start();
    fInitialised = true;

    auto workerDown = [](TDataThread& aWorker) {
        return !aWorker.isRunning() || aWorker.isFinished() || aWorker.isStopRequested();
    };
    // Nothing to do until a worker ends (the reader does when the socket ends) or a stop comes: both wake it.
    while (fSocket.isConnected() && !workerDown(reader) && !workerDown(writer)) {
        if (!pauseUntil(QDeadlineTimer(QDeadlineTimer::Forever)))
            break;
    }

    stopAndAwait();
    if (reader.lastError() != ErrNone)
        fLastError = reader.lastError();
    if (writer.lastError() != ErrNone)
        fLastError = writer.lastError();
}

bool TMsgTransportThread::waitForInit()
{
    for (;;) {
        if (fInitialised)
            return true;
        if (isStopRequested() || isFinished())
            return false;
        wait(QDeadlineTimer(10));
    }
}

void TMsgTransportThread::send(int aCode, QByteArray& aData)
{
    if (isStopRequested() || !isRunning())
        return;
    if (RecordHeaderSize + static_cast<qint64>(aData.size()) > MaxFrameSize)
        return;
    QMutexLocker lock(&fMutex);
    if (fWriter)
        fWriter->queueRecord(aCode, aData);
}

bool TMsgTransportThread::read(int& aCode, QByteArray& aData)
{
    if (isStopRequested() || !isRunning())
        return false;
    QMutexLocker lock(&fMutex);
    return fReader && fReader->takeRecord(aCode, aData);
}

void TMsgTransportThread::writeMessage(int aCode, QByteArray* aData, QByteArray& aBatch)
{
    aBatch.append(TWireWriter(TByteOrder::LittleEndian).int32(aCode).int64(aData ? aData->size() : 0).data());
    if (aData)
        aBatch.append(*aData);
}

qint64 TMsgTransportThread::parseRecord(const char* aBytes, qint64 aAvailable, int& aCode, QByteArray* aData)
{
    TWireReader reader(aBytes, aAvailable, TByteOrder::LittleEndian);
    qint32 code = 0;
    qint64 length = 0;
    if (!reader.int32(code) || !reader.int64(length))
        return 0;
    // A negative length is a record without data.
    const qint64 body = length > 0 ? length : 0;
    if (body > reader.remaining())
        return 0;
    aCode = code;
    if (aData)
        reader.bytes(body, *aData);
    else
        reader.skip(body);
    return reader.position();
}

bool TMsgTransportThread::readMessage(int& aCode, QByteArray& aData, QByteArray& aBatch)
{
    if (aBatch.size() <= RecordHeaderSize - 1)
        return false;
    int code = 0;
    QByteArray data;
    const qint64 used = parseRecord(aBatch.constData(), aBatch.size(), code, &data);
    if (used == 0)
        return false;
    aCode = code;
    aData = data;
    aBatch.remove(0, static_cast<int>(used));
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
TMsgTransportThread::TDataThread::TDataThread(TMySocketBase& aSocket, TIOSynchronizer& aSync,
                                              unsigned int aKeyHandle)
    : fSocket(aSocket)
    , fSync(aSync)
    , fKeyHandle(aKeyHandle)
{
}

bool TMsgTransportThread::TDataThread::linkUp() const
{
    return !isStopRequested() && fSocket.isConnected() && !fSocket.isTerminated() && !fSocket.isStopRequested();
}

// ---------------------------------------------------------------------------------------------------------------
void TMsgTransportThread::TOutputDataThread::queueRecord(int aCode, QByteArray& aData)
{
    {
        QMutexLocker lock(&fMutex);
        writeMessage(aCode, &aData, fOutbound);
    }
    wakePause();
}

QByteArray TMsgTransportThread::TOutputDataThread::takeBatch()
{
    QMutexLocker lock(&fMutex);
    // Whole records up to the frame limit; what does not fit goes in the next frame.
    qint64 taken = 0;
    int code = 0;
    while (taken < fOutbound.size()) {
        const qint64 size = parseRecord(fOutbound.constData() + taken, fOutbound.size() - taken, code, nullptr);
        if (size == 0 || (taken > 0 && taken + size > MaxFrameSize))
            break;
        taken += size;
    }
    QByteArray batch;
    if (taken == fOutbound.size()) {
        batch.swap(fOutbound);
    } else {
        batch = fOutbound.left(static_cast<int>(taken));
        fOutbound.remove(0, static_cast<int>(taken));
    }
    return batch;
}

bool TMsgTransportThread::TOutputDataThread::writeFrame(const QByteArray& aPayload)
{
    return fSocket.writeInt64(aPayload.size(), TByteOrder::BigEndian) && fSocket.writeData(aPayload);
}

void TMsgTransportThread::TOutputDataThread::run()
{
    QElapsedTimer sinceFrame;
    sinceFrame.start();
    while (linkUp()) {
        // A queued record ends the pause, and so does a stop, after which the round still runs once: a batch
        // already queued goes out.
        pauseUntil(QDeadlineTimer(qMax<qint64>(KeepAliveMs - sinceFrame.elapsed(), 0)));
        if (sinceFrame.elapsed() >= KeepAliveMs) {
            QMutexLocker lock(&fSync.fWriteLock);
            if (!fSocket.writeInt64(0, TByteOrder::BigEndian))
                return;
            sinceFrame.restart();
        }
        const QByteArray batch = takeBatch();
        if (batch.isEmpty())
            continue;
        QByteArray payload;
        const TSealedPayload::TResult sealed = TSealedPayload::seal(fKeyHandle, batch, payload);
        if (sealed != TSealedPayload::Ok) {
            if (sealed == TSealedPayload::CryptoFailed)
                fLastError = ErrCrypto;
            return;
        }
        if (!writeFrame(payload))
            return;
        sinceFrame.restart();
        {
            QMutexLocker lock(&fMutex);
            if (!fOutbound.isEmpty())
                wakePause(); // the rest of an oversized batch goes at once
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
TMsgTransportThread::TInputDataThread::TInputDataThread(TMySocketBase& aSocket, TIOSynchronizer& aSync,
                                                        unsigned int aKeyHandle, std::function<void()> aOnReceived)
    : TDataThread(aSocket, aSync, aKeyHandle)
    , fOnReceived(std::move(aOnReceived))
{}

bool TMsgTransportThread::TInputDataThread::takeRecord(int& aCode, QByteArray& aData)
{
    QMutexLocker lock(&fMutex);
    const qint64 used = parseRecord(fInbound.data(), fInbound.size(), aCode, &aData);
    if (used == 0)
        return false;
    fInbound.consume(static_cast<int>(used));
    wakePause(); // room for a reader that waits with a full buffer
    return true;
}

// One frame off the socket, waited for up to aWaitMs. Failed ends the reader (its error set where the
// error table has a code).
TMsgTransportThread::TInputDataThread::FrameResult TMsgTransportThread::TInputDataThread::readFrame(QByteArray& aBatch,
                                                                                                    qint64 aWaitMs)
{
    QMutexLocker readLock(&fSync.fReadLock);
    // The wait ends with the first byte, the socket's end or this reader's stop.
    if (!fSocket.checkForDataOnSource(static_cast<int>(qBound<qint64>(1, aWaitMs, SilenceTimeoutMs))))
        return NoFrame;
    qint64 length = 0;
    if (!fSocket.readInt64(length, TByteOrder::BigEndian)) {
        requestStop();
        return Failed;
    }
    if (length <= 0)
        return KeepAlive;
    if (length > MaxFrameSize) {
        fLastError = ErrFrameTooLong;
        return Failed;
    }
    QByteArray payload;
    if (!fSocket.readData(length, payload))
        return Failed;
    readLock.unlock();
    const TSealedPayload::TResult opened = TSealedPayload::open(fKeyHandle, std::move(payload), aBatch, MaxFrameSize);
    if (opened != TSealedPayload::Ok) {
        if (opened == TSealedPayload::CryptoFailed)
            fLastError = ErrCrypto;
        return Failed;
    }
    // A frame holds whole records only; anything else comes from a faulty peer.
    qint64 at = 0;
    int code = 0;
    while (at < aBatch.size()) {
        const qint64 used = parseRecord(aBatch.constData() + at, aBatch.size() - at, code, nullptr);
        if (used == 0)
            return Failed;
        at += used;
    }
    return Batch;
}

void TMsgTransportThread::TInputDataThread::run()
{
    QElapsedTimer sinceFrame;
    sinceFrame.start();
    while (linkUp()) {
        if (sinceFrame.elapsed() > SilenceTimeoutMs) {
            requestStop();
            fLastError = ErrSilence;
            return;
        }
        {
            // The owner has not yet taken a frame's worth of records: leave further frames with the connection,
            // whose flow control then holds the peer back. Meanwhile the silence is ours, not the peer's.
            QMutexLocker lock(&fMutex);
            if (fInbound.size() > MaxFrameSize) {
                lock.unlock();
                pause(ReaderFullPauseMs);
                sinceFrame.restart();
                continue;
            }
        }
        QByteArray batch;
        // Silence is looked at again once the link has been silent for the limit, with a millisecond to spare.
        const FrameResult result = readFrame(batch, SilenceTimeoutMs + 1 - sinceFrame.elapsed());
        if (result == Failed)
            return;
        if (result == NoFrame)
            continue;
        sinceFrame.restart();
        if (result == Batch) {
            {
                QMutexLocker lock(&fMutex);
                fInbound.append(batch);
            }
            if (fOnReceived)
                fOnReceived();
        }
    }
}
