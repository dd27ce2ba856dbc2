// TMyInputEvent and its blocks: records read from and written to bytes, and what a record does.
#include "input_record.h"

#include <QtEndian>

#include <cstring>

#include "wire_format.h"

bool TInputRecordReader::next(TMyInputEvent& aRecord)
{
    if (fAt >= fBlock.size())
        return false;
    char bytes[TMyInputEvent::Size] = {};
    const int count = qMin(TMyInputEvent::Size, fBlock.size() - fAt);
    std::memcpy(bytes, fBlock.constData() + fAt, static_cast<size_t>(count));
    fAt += count;

    TWireReader reader(bytes, sizeof bytes, TByteOrder::LittleEndian);
    aRecord = TMyInputEvent();
    reader.int32(aRecord.type);
    reader.int32(aRecord.code);
    reader.uint32(aRecord.x);
    reader.uint32(aRecord.y);
    reader.int32(aRecord.flags);
    return true;
}

namespace {

// Button bits in the order they are tested: a later bit that is set overrides what an earlier one decided.
struct TButtonBit
{
    qint32 bit;
    unsigned button;
    bool press;
};
constexpr TButtonBit ButtonBits[] = {
    {TMyInputEvent::LeftDown, 1, true},   {TMyInputEvent::LeftUp, 1, false},
    {TMyInputEvent::MiddleDown, 2, true}, {TMyInputEvent::MiddleUp, 2, false},
    {TMyInputEvent::RightDown, 3, true},  {TMyInputEvent::RightUp, 3, false},
};

} // namespace

bool TMyInputEvent::buttonChange(unsigned& aButton, bool& aPress) const
{
    if (type != Mouse || (flags & MouseMove))
        return false;
    const TButtonBit* decided = nullptr;
    for (const TButtonBit& entry : ButtonBits) {
        if (flags & entry.bit)
            decided = &entry;
    }
    if (!decided)
        return false;
    aButton = decided->button;
    aPress = decided->press;
    return true;
}

bool TMyInputEvent::isInert() const
{
    unsigned button = 0;
    bool press = false;
    return !isReplayed() || (type == Mouse && !isMove() && !buttonChange(button, press));
}

TInputRecordWriter& TInputRecordWriter::append(const TMyInputEvent& aRecord)
{
    appendTo(fBlock, aRecord);
    return *this;
}

void TInputRecordWriter::appendTo(QByteArray& aBlock, const TMyInputEvent& aRecord)
{
    // Written in place: a flood of records is compacted record by record, and a buffer per record is churn.
    char bytes[TMyInputEvent::Size];
    qToLittleEndian<qint32>(aRecord.type, bytes);
    qToLittleEndian<qint32>(aRecord.code, bytes + 4);
    qToLittleEndian<quint32>(aRecord.x, bytes + 8);
    qToLittleEndian<quint32>(aRecord.y, bytes + 12);
    qToLittleEndian<qint32>(aRecord.flags, bytes + 16);
    aBlock.append(bytes, TMyInputEvent::Size);
}
