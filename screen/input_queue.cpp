// TInputQueue: compaction of input records, the bound on what waits, and the hand-over to the injection thread.
#include "input_queue.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include "input_record.h"

namespace {

// The last whole record of aRecords is a pointer move.
bool endsWithMove(const QByteArray& aRecords)
{
    if (aRecords.size() < TMyInputEvent::Size)
        return false;
    TInputRecordReader reader(aRecords.right(TMyInputEvent::Size));
    TMyInputEvent last;
    return reader.next(last) && last.isMove();
}

bool startsWithMove(const QByteArray& aRecords)
{
    TInputRecordReader reader(aRecords);
    TMyInputEvent first;
    return reader.next(first) && first.isMove();
}

} // namespace

TInputQueue::TInputQueue(int aCapacity)
    : fCapacity(aCapacity)
{}

void TInputQueue::compactInto(QByteArray& aRecords, const QByteArray& aBlock)
{
    aRecords.reserve(aRecords.size() + aBlock.size() + TMyInputEvent::Size);
    bool tailIsMove = endsWithMove(aRecords);
    TInputRecordReader reader(aBlock);
    TMyInputEvent record;
    while (reader.next(record)) {
        if (record.isInert())
            continue;
        const bool move = record.isMove();
        if (move && tailIsMove)
            aRecords.chop(TMyInputEvent::Size);
        TInputRecordWriter::appendTo(aRecords, record);
        tailIsMove = move;
    }
}

QByteArray TInputQueue::compact(const QByteArray& aBlock)
{
    QByteArray records;
    compactInto(records, aBlock);
    return records;
}

void TInputQueue::append(const QByteArray& aBlock)
{
    const QByteArray records = compact(aBlock);
    QMutexLocker lock(&fLock);
    if (!fClosed)
        compactInto(fRecords, records);
}

bool TInputQueue::appendWhenRoom(const QByteArray& aBlock, const std::function<bool()>& aGiveUp)
{
    const QByteArray records = compact(aBlock);
    QMutexLocker lock(&fLock);
    for (;;) {
        if (fClosed)
            return false;
        // A leading move that merges with a waiting one takes no room of its own.
        const int merged = startsWithMove(records) && endsWithMove(fRecords) ? TMyInputEvent::Size : 0;
        if (fRecords.isEmpty() || fRecords.size() + records.size() - merged <= fCapacity) {
            compactInto(fRecords, records);
            return true;
        }
        // The caller's reason to give up (its stream ended) is nothing this queue hears of: looked at in steps.
        fTaken.wait(&fLock, QDeadlineTimer(GiveUpCheckMs));
        if (aGiveUp && aGiveUp())
            return false;
    }
}

QByteArray TInputQueue::takeAll()
{
    QByteArray taken;
    {
        QMutexLocker lock(&fLock);
        taken.swap(fRecords);
    }
    fTaken.wakeAll();
    return taken;
}

void TInputQueue::close()
{
    {
        QMutexLocker lock(&fLock);
        fClosed = true;
        fRecords.clear();
    }
    fTaken.wakeAll();
}

int TInputQueue::queuedBytes() const
{
    QMutexLocker lock(&fLock);
    return fRecords.size();
}
