// Framed message transport: batches coded records into compressed (optionally encrypted) frames over one socket.
#pragma once

#include <QByteArray>
#include <QRecursiveMutex>

#include <atomic>
#include <functional>

#include "my_socket_base.h"
#include "stoppable_thread.h"

class TIOSynchronizer;

// Owner: whoever constructs it on a connected socket; it starts the thread, waits for waitForInit, then sends
// and reads from its own thread. Stop: requestStop() (the destructor's too), the socket's end, or either worker
// ending, which wakes the supervisor at once. The supervisor (run) starts both workers, stops them (which ends
// their pauses and socket waits) and awaits them before it returns; a batch the writer already holds still goes
// out.
class TMsgTransportThread : public TStoppableThread
{
    Q_OBJECT
public:
    // Frames announcing more than this are refused; a batch inflating past it as well.
    static constexpr qint64 MaxFrameSize = 104857600;
    static constexpr int RecordHeaderSize = 12;
    enum LastError { ErrNone = 0, ErrCrypto = 10, ErrFrameTooLong = 20, ErrSilence = 30 };
    static constexpr int SilenceTimeoutMs = 30000;
    // An idle link carries a keep-alive frame this often.
    static constexpr int KeepAliveMs = 2200;

    class TDataThread;
    class TInputDataThread;
    class TOutputDataThread;

    TMsgTransportThread(TMySocketBase& aSocket, unsigned int aKeyHandle);
    ~TMsgTransportThread() override;

    bool waitForInit();
    // Called on the reader's thread whenever records have come in, so that the owner can wait for them instead
    // of looking in rounds. Set before start().
    void setOnReceived(std::function<void()> aOnReceived) { fOnReceived = std::move(aOnReceived); }
    // Queues one record for the next frame. Dropped when the transport is not running, and when the record could
    // never travel (larger than a frame may be).
    void send(int aCode, QByteArray& aData);
    // The oldest complete received record; never blocks.
    bool read(int& aCode, QByteArray& aData);
    int lastError() const { return fLastError.load(); }

    static void writeMessage(int aCode, QByteArray* aData, QByteArray& aBatch);
    static bool readMessage(int& aCode, QByteArray& aData, QByteArray& aBatch);
    // Parses the record at the start of aBytes (aAvailable long): its whole size, or 0 when it is not complete.
    static qint64 parseRecord(const char* aBytes, qint64 aAvailable, int& aCode, QByteArray* aData);

protected:
    void run() override;

private:
    TMySocketBase& fSocket;
    const unsigned int fKeyHandle;
    std::atomic<int> fLastError { ErrNone };
    std::atomic<bool> fInitialised { false };
    std::function<void()> fOnReceived;
    QRecursiveMutex fMutex; // over the two worker pointers
    TInputDataThread* fReader = nullptr;
    TOutputDataThread* fWriter = nullptr;
};

// What both workers share. Owner: the supervisor, which requests their stop and awaits them. A stop ends the
// worker's pause and its wait for data on the socket at once.
class TMsgTransportThread::TDataThread : public TStoppableThread
{
public:
    TDataThread(TMySocketBase& aSocket, TIOSynchronizer& aSync, unsigned int aKeyHandle);
    int lastError() const { return fLastError.load(); }

protected:
    bool linkUp() const;
    void stopRequested() override { fSocket.wakeWaiters(); }

    TMySocketBase& fSocket;
    TIOSynchronizer& fSync;
    const unsigned int fKeyHandle;
    std::atomic<int> fLastError { ErrNone };
    QRecursiveMutex fMutex; // over this worker's batch buffer
};

// Reads frames, unwraps them and keeps the records until the owner takes them.
class TMsgTransportThread::TInputDataThread : public TDataThread
{
public:
    TInputDataThread(TMySocketBase& aSocket, TIOSynchronizer& aSync, unsigned int aKeyHandle,
                     std::function<void()> aOnReceived);
    bool takeRecord(int& aCode, QByteArray& aData);

protected:
    void run() override;

private:
    enum FrameResult { NoFrame, KeepAlive, Batch, Failed };
    FrameResult readFrame(QByteArray& aBatch, qint64 aWaitMs);

    TByteQueue fInbound;        // while it is full, the reader pauses until the owner takes a record
    const std::function<void()> fOnReceived;
};

// Batches queued records into frames; sends a keep-alive when nothing went out for KeepAliveMs.
class TMsgTransportThread::TOutputDataThread : public TDataThread
{
public:
    using TDataThread::TDataThread;
    // Queues a record and ends the pause between rounds, so that it goes out now.
    void queueRecord(int aCode, QByteArray& aData);

protected:
    void run() override;

private:
    QByteArray takeBatch();
    bool writeFrame(const QByteArray& aPayload);

    QByteArray fOutbound;
};
