// The injection thread's queue of input records: bounded in bytes, with runs of pointer moves cut short while it
// fills.
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QWaitCondition>

#include <functional>

// Filled by the input stream's link thread, emptied by the injection thread. Records that change nothing on the
// desktop (skipped types, mouse records with no bit) are not queued at all; every other record is queued whole, in
// order (a short last piece of a block becomes one record whose missing bytes are zero). While more than half the
// bound waits, a pointer move directly followed by another is dropped (only where the pointer ends matters to a
// desktop that is that far behind), also across two blocks while the first still waits; a button, key or wheel
// record in between keeps both. Below that every move is kept, so a freehand stroke is replayed point by point.
// Each block appended counts: takeAll() says through which block it has taken, so a waiter can tell when
// everything queued before some moment has left the queue.
class TInputQueue
{
public:
    // What may wait at once: 52,428 records, about as many as one viewer message may carry.
    static constexpr int DefaultCapacity = 1024 * 1024;
    // How often a wait for room looks at its caller's reason to give up.
    static constexpr int GiveUpCheckMs = 50;

    explicit TInputQueue(int aCapacity = DefaultCapacity);
    TInputQueue(const TInputQueue&) = delete;
    TInputQueue& operator=(const TInputQueue&) = delete;

    // Queues aBlock now, whatever is queued already (the closed queue takes nothing).
    void append(const QByteArray& aBlock);
    // Queues aBlock once it fits beside what waits (a block larger than the capacity waits for an empty queue).
    // False, with nothing queued, when the queue closes or aGiveUp says so first.
    bool appendWhenRoom(const QByteArray& aBlock, const std::function<bool()>& aGiveUp);
    // Every record queued, in order; the queue is then empty and a waiting appender looks again. aThrough, when
    // given, receives the count of blocks appended up to this take.
    QByteArray takeAll(quint64* aThrough = nullptr);
    // Blocks appended so far (those that the closed queue refused do not count).
    quint64 appendedCount() const;
    // Drops what waits and takes nothing more; a waiting appender gives up at once.
    void close();
    int queuedBytes() const;
    int capacity() const { return fCapacity; }

private:
    // The records of aBlock that change something, each whole.
    static QByteArray withoutInert(const QByteArray& aBlock);
    // Under the lock: appends aRecords, merging moves while the queue is past half its bound; and the size that
    // would give.
    void appendRecords(const QByteArray& aRecords);
    int sizeAfter(const QByteArray& aRecords) const;
    bool mergesMoves(int aQueuedBytes) const { return aQueuedBytes > fCapacity / 2; }

    const int fCapacity;
    mutable QMutex fLock;
    QWaitCondition fTaken;
    QByteArray fRecords;
    quint64 fAppended = 0;
    bool fClosed = false;
};
