// TInputQueue: which records wait, the bound on what waits, and the hand-over to the injection thread.
#include "input_queue.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include "input_record.h"

namespace {

// The last whole record of aRecords is a pointer move.
bool endsWithMove(const QByteArray& aRecords)
{
    // Fewer bytes than one record means there is no whole record to look at, so the first move
    // into an empty queue is never merged.
    if (aRecords.size() < TMyInputEvent::Size)
        return false;
    // fRecords only ever grows by whole 20-byte records, so its last 20 bytes are exactly its last
    // record.
    TInputRecordReader reader(aRecords.right(TMyInputEvent::Size));
    TMyInputEvent last;
    return reader.next(last) && last.isMove();
}

} // namespace

TInputQueue::TInputQueue(int aCapacity)
    : fCapacity(aCapacity)
{}

QByteArray TInputQueue::withoutInert(const QByteArray& aBlock)
{
    QByteArray records;
    // The extra record covers a short trailing piece, which becomes one full record: a 25-byte
    // block can give two records, 40 bytes.
    records.reserve(aBlock.size() + TMyInputEvent::Size);
    TInputRecordReader reader(aBlock);
    TMyInputEvent record;
    while (reader.next(record)) {
        if (!record.isInert())
            TInputRecordWriter::appendTo(records, record);
    }
    return records;
}

void TInputQueue::appendRecords(const QByteArray& aRecords)
{
    fRecords.reserve(fRecords.size() + aRecords.size());
    // Carried across blocks, so a move that opens this block can replace a move from an earlier
    // block that still waits.
    bool tailIsMove = endsWithMove(fRecords);
    TInputRecordReader reader(aRecords);
    TMyInputEvent record;
    while (reader.next(record)) {
        const bool move = record.isMove();
        // Checked before each append: with the default capacity, merging starts once more than
        // 524,288 bytes wait. The chop and the append leave the size unchanged.
        if (move && tailIsMove && mergesMoves(fRecords.size()))
            fRecords.chop(TMyInputEvent::Size);
        TInputRecordWriter::appendTo(fRecords, record);
        tailIsMove = move;
    }
    // Counted once per block, even when every record was inert and nothing was added.
    ++fAppended;
}

int TInputQueue::sizeAfter(const QByteArray& aRecords) const
{
    int size = fRecords.size();
    bool tailIsMove = endsWithMove(fRecords);
    TInputRecordReader reader(aRecords);
    TMyInputEvent record;
    while (reader.next(record)) {
        const bool move = record.isMove();
        // Steps exactly as appendRecords does, so the room check predicts the true size without
        // building the records.
        if (!(move && tailIsMove && mergesMoves(size)))
            size += TMyInputEvent::Size;
        tailIsMove = move;
    }
    return size;
}

void TInputQueue::append(const QByteArray& aBlock)
{
    const QByteArray records = withoutInert(aBlock);
    QMutexLocker lock(&fLock);
    if (!fClosed)
        appendRecords(records);
}

bool TInputQueue::appendWhenRoom(const QByteArray& aBlock, const std::function<bool()>& aGiveUp)
{
    const QByteArray records = withoutInert(aBlock);
    QMutexLocker lock(&fLock);
    for (;;) {
        if (fClosed)
            return false;
        // An empty queue takes any block; otherwise a block larger than the capacity would wait
        // forever.
        if (fRecords.isEmpty() || sizeAfter(records) <= fCapacity) {
            appendRecords(records);
            return true;
        }
        // The caller's reason to give up (its stream ended) is nothing this queue hears of: looked at in steps.
        fTaken.wait(&fLock, QDeadlineTimer(GiveUpCheckMs));
        if (aGiveUp && aGiveUp())
            return false;
    }
}

QByteArray TInputQueue::takeAll(quint64* aThrough)
{
    QByteArray taken;
    {
        QMutexLocker lock(&fLock);
        // fAppended is read under the same lock as the swap, so aThrough covers exactly the blocks
        // whose records have now left.
        taken.swap(fRecords);
        if (aThrough)
            *aThrough = fAppended;
    }
    // Woken after the lock is released, so a woken appender can take it at once.
    fTaken.wakeAll();
    return taken;
}

quint64 TInputQueue::appendedCount() const
{
    QMutexLocker lock(&fLock);
    return fAppended;
}

void TInputQueue::close()
{
    {
        QMutexLocker lock(&fLock);
        fClosed = true;
        // fAppended is left as it is; the dropped records are simply lost.
        fRecords.clear();
    }
    fTaken.wakeAll();
}

int TInputQueue::queuedBytes() const
{
    QMutexLocker lock(&fLock);
    return fRecords.size();
}
