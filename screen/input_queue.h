// The injection thread's queue of input records: bounded in bytes, with runs of pointer moves cut to their last.
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QWaitCondition>

#include <functional>

// Filled by the input stream's link thread, emptied by the injection thread. A pointer move directly followed by
// another move is dropped (only where the pointer ends matters), also across two blocks while the first still waits;
// a button, key or wheel record in between keeps both, and nothing is reordered. Records that change nothing on the
// desktop (skipped types, mouse records with no bit) are not queued at all. Each record is queued whole: a short
// last piece of a block becomes one record whose missing bytes are zero.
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

    // The records of aBlock as they would be queued on an empty queue.
    static QByteArray compact(const QByteArray& aBlock);

    // Queues aBlock now, whatever is queued already (the closed queue takes nothing).
    void append(const QByteArray& aBlock);
    // Queues aBlock once it fits beside what waits (a block larger than the capacity waits for an empty queue).
    // False, with nothing queued, when the queue closes or aGiveUp says so first.
    bool appendWhenRoom(const QByteArray& aBlock, const std::function<bool()>& aGiveUp);
    // Every record queued, in order; the queue is then empty and a waiting appender looks again.
    QByteArray takeAll();
    // Drops what waits and takes nothing more; a waiting appender gives up at once.
    void close();
    int queuedBytes() const;
    int capacity() const { return fCapacity; }

private:
    // Appends the records of aBlock to aRecords, merging a leading move with a move at aRecords' end.
    static void compactInto(QByteArray& aRecords, const QByteArray& aBlock);

    const int fCapacity;
    mutable QMutex fLock;
    QWaitCondition fTaken;
    QByteArray fRecords;
    bool fClosed = false;
};
