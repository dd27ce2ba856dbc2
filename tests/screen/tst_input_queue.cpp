// The injection thread's input queue and what a screen channel follows of a viewer's held keys, record by record:
// which records a sequence leaves to be replayed (every one that does something, until the queue fills past half its
// bound), the bound on what waits, the count of blocks taken, and the records that release what is held.
#include <QtTest>

#include <QDeadlineTimer>

#include <atomic>
#include <functional>
#include <thread>

#include "held_input.h"
#include "input_queue.h"
#include "input_record.h"
#include "work_channel_client.h"

Q_DECLARE_METATYPE(TMyInputEvent)

namespace {

constexpr int Bound = 10000;
using F = TMyInputEvent;
using Records = QList<TMyInputEvent>;
using Blocks = QList<Records>;

TMyInputEvent move(quint32 aX, qint32 aExtraFlags = 0)
{
    return qovtest::mouseRecord(F::MouseMove | aExtraFlags, aX, aX + 1);
}

TMyInputEvent button(qint32 aFlags)
{
    return qovtest::mouseRecord(aFlags);
}

TMyInputEvent key(qint32 aCode, qint32 aFlags, qint32 aType = F::Keyboard)
{
    return qovtest::keyRecord(aCode, aFlags, aType);
}

TMyInputEvent skipped(qint32 aType)
{
    TMyInputEvent record = key(0x41, 0);
    record.type = aType;
    return record;
}

// A wait for room that the test itself makes gives up at the bound rather than hang.
std::function<bool()> withinBound()
{
    const QDeadlineTimer deadline(Bound);
    return [deadline] { return deadline.hasExpired(); };
}

// The records of the blocks that change something on the desktop, in order.
QByteArray acting(const Blocks& aBlocks)
{
    QByteArray records;
    for (const Records& block : aBlocks) {
        TInputRecordReader reader(qovtest::inputBlock(block));
        TMyInputEvent record;
        while (reader.next(record)) {
            if (!record.isInert())
                TInputRecordWriter::appendTo(records, record);
        }
    }
    return records;
}

// Records as text, so that a failed comparison shows which record differs.
QStringList describe(const QByteArray& aRecords)
{
    QStringList lines;
    TInputRecordReader reader(aRecords);
    TMyInputEvent record;
    while (reader.next(record))
        lines << QStringLiteral("type %1 code 0x%2 at %3,%4 flags 0x%5")
                     .arg(record.type)
                     .arg(record.code, 0, 16)
                     .arg(record.x)
                     .arg(record.y)
                     .arg(record.flags, 0, 16);
    return lines;
}

} // namespace

class TestInputQueue : public QObject
{
    Q_OBJECT
private slots:
    void whatIsReplayed_data();
    void whatIsReplayed();
    void movesMergeOnlyPastHalfTheBound();
    void aTakeEndsMerging();
    void takesCountTheBlocks();
    void aFullQueueTakesTheNextBlockOnceThereIsRoom();
    void aBlockLargerThanTheQueueWaitsForAnEmptyOne();
    void closingEndsTheWaitAndDropsWhatWaits();
    void aWaitGivesUpWhenItsStreamEnds();

    void heldInput_data();
    void heldInput();
    void heldKeysAreBounded();
};

// Blocks appended one after another, then taken at once: what the injection thread replays, in order, from a queue
// past half its bound ("merged"; a bound of 0 is passed as soon as a record waits), and from a queue with room, which
// keeps every record that does something.
void TestInputQueue::whatIsReplayed_data()
{
    QTest::addColumn<Blocks>("blocks");
    QTest::addColumn<Records>("merged");
    QTest::newRow("moves: only the last") << Blocks {{move(1), move(2), move(3)}} << Records {move(3)};
    QTest::newRow("a button keeps the moves on each side")
        << Blocks {{move(1), move(2), button(F::LeftDown), move(3), move(4), button(F::LeftUp)}}
        << Records {move(2), button(F::LeftDown), move(4), button(F::LeftUp)};
    QTest::newRow("a key between moves") << Blocks {{move(1), key(0x41, 0), move(2), move(3), key(0x41, F::KeyUp)}}
                                         << Records {move(1), key(0x41, 0), move(3), key(0x41, F::KeyUp)};
    QTest::newRow("a wheel turn between moves") << Blocks {{move(1), qovtest::wheelRecord(120), move(2)}}
                                                << Records {move(1), qovtest::wheelRecord(120), move(2)};
    QTest::newRow("a wheel record of no click still keeps them apart")
        << Blocks {{move(1), qovtest::wheelRecord(0), move(2)}} << Records {move(1), qovtest::wheelRecord(0), move(2)};
    QTest::newRow("a move that carries a button bit is a move")
        << Blocks {{move(1, F::LeftDown), move(2)}, {move(3), move(4, F::RightUp)}} << Records {move(4, F::RightUp)};
    QTest::newRow("buttons and keys are never merged")
        << Blocks {{button(F::LeftDown), button(F::LeftDown), key(0x41, 0), key(0x41, 0)}}
        << Records {button(F::LeftDown), button(F::LeftDown), key(0x41, 0), key(0x41, 0)};
    QTest::newRow("records that do nothing are left out, the moves around them merge")
        << Blocks {{move(1), skipped(3), button(0), button(0x80), skipped(14), move(2)}} << Records {move(2)};
    QTest::newRow("a move waiting from the block before merges")
        << Blocks {{button(F::LeftDown), move(1)}, {move(2), button(F::LeftUp)}}
        << Records {button(F::LeftDown), move(2), button(F::LeftUp)};
    QTest::newRow("a block that ends with a button")
        << Blocks {{move(1), button(F::LeftDown)}, {move(2)}} << Records {move(1), button(F::LeftDown), move(2)};
    QTest::newRow("only things that do nothing") << Blocks {{skipped(0), skipped(-1), button(0)}} << Records {};
    Records stroke;
    for (quint32 i = 0; i < 60; ++i)
        stroke << move(i * 1000);
    QTest::newRow("a stroke") << Blocks {stroke} << Records {move(59000)};
}

void TestInputQueue::whatIsReplayed()
{
    QFETCH(Blocks, blocks);
    QFETCH(Records, merged);
    TInputQueue full(0);
    TInputQueue roomy;
    for (const Records& block : blocks) {
        full.append(qovtest::inputBlock(block));
        roomy.append(qovtest::inputBlock(block));
    }
    QCOMPARE(full.queuedBytes(), merged.size() * F::Size);
    QCOMPARE(describe(full.takeAll()), describe(qovtest::inputBlock(merged)));
    QCOMPARE(full.queuedBytes(), 0);
    QCOMPARE(describe(roomy.takeAll()), describe(acting(blocks)));
}

// A flood of moves on a queue of the usual bound: every move is kept until half the bound waits, and each move after
// that takes the place of the one before.
void TestInputQueue::movesMergeOnlyPastHalfTheBound()
{
    Records flood;
    for (quint32 i = 0; i < 52428; ++i)
        flood << move(i);
    TInputQueue queue;
    queue.append(qovtest::inputBlock(flood));
    queue.append(qovtest::inputBlock(flood));
    const int kept = TInputQueue::DefaultCapacity / 2 / F::Size + 1;
    Records expected = flood.mid(0, kept);
    expected.last() = move(52427);
    QCOMPARE(queue.queuedBytes(), kept * F::Size);
    QCOMPARE(describe(queue.takeAll()), describe(qovtest::inputBlock(expected)));
}

// A move that the injection thread has already taken is replayed: the next one is queued on its own (on a queue past
// half its bound, where moves merge).
void TestInputQueue::aTakeEndsMerging()
{
    TInputQueue queue(0);
    queue.append(qovtest::inputBlock({move(1)}));
    QCOMPARE(describe(queue.takeAll()), describe(qovtest::inputBlock({move(1)})));
    queue.append(qovtest::inputBlock({move(2), move(3)}));
    // A short last piece is a record of its own whose missing bytes are zero: here a wheel record.
    queue.append(qovtest::inputBlock({key(0x41, 0)}) + QByteArray::fromHex("0600000041"));
    TMyInputEvent wheel = qovtest::wheelRecord(0);
    wheel.code = 0x41;
    QCOMPARE(describe(queue.takeAll()), describe(qovtest::inputBlock({move(3), key(0x41, 0), wheel})));
}

// Every take says through which block it has taken: a drain waits until the injection thread has replayed that far.
void TestInputQueue::takesCountTheBlocks()
{
    TInputQueue queue;
    QCOMPARE(queue.appendedCount(), quint64(0));
    queue.append(qovtest::inputBlock({key(0x41, 0)}));
    // A block of records that do nothing counts as well: it has left the queue as soon as it came.
    queue.append(qovtest::inputBlock({skipped(3)}));
    QVERIFY(queue.appendWhenRoom(qovtest::inputBlock({key(0x41, F::KeyUp)}), withinBound()));
    QCOMPARE(queue.appendedCount(), quint64(3));
    quint64 through = 0;
    QCOMPARE(queue.takeAll(&through).size(), 2 * F::Size);
    QCOMPARE(through, quint64(3));
    QCOMPARE(queue.takeAll(&through), QByteArray());
    QCOMPARE(through, quint64(3));
    queue.close();
    queue.append(qovtest::inputBlock({key(0x42, 0)}));
    QCOMPARE(queue.appendedCount(), quint64(3));
}

void TestInputQueue::aFullQueueTakesTheNextBlockOnceThereIsRoom()
{
    // Room for five records.
    TInputQueue queue(5 * F::Size);
    const Records five {button(F::LeftDown), button(F::LeftUp), key(0x41, 0), key(0x41, F::KeyUp), move(1)};
    QVERIFY(queue.appendWhenRoom(qovtest::inputBlock(five), withinBound()));
    QCOMPARE(queue.queuedBytes(), 5 * F::Size);

    // A move merges with the waiting move: it fits at once, and the queue keeps its size.
    QVERIFY(queue.appendWhenRoom(qovtest::inputBlock({move(2)}), withinBound()));
    QCOMPARE(queue.queuedBytes(), 5 * F::Size);

    std::atomic<bool> done {false};
    std::atomic<bool> queued {false};
    std::thread appender([&] {
        queued = queue.appendWhenRoom(qovtest::inputBlock({button(F::RightDown)}), withinBound());
        done = true;
    });
    // Whenever it is looked at, the queue holds no more than its capacity; the waiting block comes after the take.
    QByteArray taken;
    int most = 0;
    QVERIFY(QTest::qWaitFor(
        [&] {
            most = qMax(most, queue.queuedBytes());
            taken += queue.takeAll();
            return done.load() && taken.size() == 6 * F::Size;
        },
        Bound));
    QVERIFY(most <= queue.capacity());
    appender.join();
    QVERIFY(queued);
    Records expected = five.mid(0, 4);
    expected << move(2) << button(F::RightDown);
    QCOMPARE(describe(taken), describe(qovtest::inputBlock(expected)));
}

void TestInputQueue::aBlockLargerThanTheQueueWaitsForAnEmptyOne()
{
    TInputQueue queue(2 * F::Size);
    QVERIFY(queue.appendWhenRoom(qovtest::inputBlock({key(0x41, 0)}), withinBound()));
    const Records large {button(F::LeftDown), button(F::LeftUp), button(F::RightDown), button(F::RightUp)};
    std::atomic<bool> done {false};
    std::thread appender([&] {
        queue.appendWhenRoom(qovtest::inputBlock(large), withinBound());
        done = true;
    });
    QByteArray first;
    QTRY_VERIFY_WITH_TIMEOUT((first += queue.takeAll()).size() == F::Size, Bound);
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), Bound);
    appender.join();
    QCOMPARE(describe(queue.takeAll()), describe(qovtest::inputBlock(large)));
}

void TestInputQueue::closingEndsTheWaitAndDropsWhatWaits()
{
    TInputQueue queue(F::Size);
    QVERIFY(queue.appendWhenRoom(qovtest::inputBlock({key(0x41, 0)}), withinBound()));
    std::atomic<bool> done {false};
    std::atomic<bool> queued {true};
    std::thread appender([&] {
        queued = queue.appendWhenRoom(qovtest::inputBlock({key(0x42, 0)}), withinBound());
        done = true;
    });
    queue.close();
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), Bound);
    appender.join();
    QVERIFY(!queued);
    QCOMPARE(queue.queuedBytes(), 0);
    queue.append(qovtest::inputBlock({key(0x43, 0)}));
    QVERIFY(!queue.appendWhenRoom(qovtest::inputBlock({key(0x44, 0)}), withinBound()));
    QCOMPARE(queue.takeAll(), QByteArray());
}

void TestInputQueue::aWaitGivesUpWhenItsStreamEnds()
{
    TInputQueue queue(F::Size);
    QVERIFY(queue.appendWhenRoom(qovtest::inputBlock({key(0x41, 0)}), withinBound()));
    std::atomic<bool> ended {false};
    std::atomic<bool> done {false};
    std::atomic<bool> queued {true};
    std::thread appender([&] {
        queued = queue.appendWhenRoom(qovtest::inputBlock({key(0x42, 0)}), [&] { return ended.load(); });
        done = true;
    });
    ended = true;
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), Bound);
    appender.join();
    QVERIFY(!queued);
    // Nothing of the block that gave up was queued.
    QCOMPARE(describe(queue.takeAll()), describe(qovtest::inputBlock({key(0x41, 0)})));
}

// ---------------------------------------------------------------------------------------------------------------
void TestInputQueue::heldInput_data()
{
    QTest::addColumn<Records>("records");
    QTest::addColumn<Records>("releases");
    QTest::newRow("nothing") << Records {} << Records {};
    QTest::newRow("a key and two buttons, released buttons first")
        << Records {key(0x41, 0), button(F::RightDown), button(F::LeftDown)}
        << Records {button(F::LeftUp), button(F::RightUp), key(0x41, F::KeyUp)};
    QTest::newRow("pressed and released")
        << Records {key(0x41, 0), button(F::MiddleDown), key(0x41, F::KeyUp), button(F::MiddleUp)} << Records {};
    QTest::newRow("types 2 and 13 are one key")
        << Records {key(0x41, 0, F::KeyboardAlt), key(0x41, F::KeyUp)} << Records {};
    QTest::newRow("a character and a virtual key of the same code are two keys")
        << Records {key(0x41, F::KeyUnicode), key(0x41, 0)}
        << Records {key(0x41, F::KeyUp), key(0x41, F::KeyUp | F::KeyUnicode)};
    QTest::newRow("a release of what was never pressed")
        << Records {key(0x41, F::KeyUp), button(F::LeftUp)} << Records {};
    QTest::newRow("the last set bit decides: right up wins")
        << Records {button(F::RightDown), button(0x7e)} << Records {};
    QTest::newRow("a move with a button bit presses nothing") << Records {move(1, F::LeftDown)} << Records {};
    QTest::newRow("wheel and skipped types hold nothing")
        << Records {qovtest::wheelRecord(120), skipped(3)} << Records {};
    QTest::newRow("pressed twice, released once")
        << Records {key(0x10, 0), key(0x10, 0), key(0x10, F::KeyUp)} << Records {};
}

void TestInputQueue::heldInput()
{
    QFETCH(Records, records);
    QFETCH(Records, releases);
    THeldInput held;
    // Record by record and as one block alike.
    for (const TMyInputEvent& record : records)
        held.note(qovtest::inputBlock({record}));
    QCOMPARE(describe(held.releases()), describe(qovtest::inputBlock(releases)));
    QCOMPARE(held.isEmpty(), releases.isEmpty());
    THeldInput together;
    together.note(qovtest::inputBlock(records));
    QCOMPARE(describe(together.releases()), describe(qovtest::inputBlock(releases)));
    held.clear();
    QVERIFY(held.isEmpty());
    QCOMPARE(held.releases(), QByteArray());
}

void TestInputQueue::heldKeysAreBounded()
{
    THeldInput held;
    Records presses;
    for (qint32 code = 0; code < 100000; ++code)
        presses << key(code, F::KeyUnicode);
    held.note(qovtest::inputBlock(presses));
    QCOMPARE(held.releases().size(), THeldInput::MaxKeys * F::Size);
}

QTEST_GUILESS_MAIN(TestInputQueue)
#include "tst_input_queue.moc"
