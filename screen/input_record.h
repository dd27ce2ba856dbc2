// The viewer's input record as it travels from the viewer through the host to the work process, with its block
// reader and writer: the one definition of that wire.
#pragma once

#include <QByteArray>
#include <QtGlobal>

// One input record: 20 bytes on the wire, five little-endian 32-bit fields in this order.
struct TMyInputEvent
{
    static constexpr int Size = 20;

    enum TType : qint32 { Mouse = 1, Keyboard = 2, Wheel = 6, KeyboardAlt = 13 };
    // Mouse records: motion only, or the button that goes down or up. Wheel records carry a signed delta instead.
    enum TMouseFlag : qint32 {
        MouseMove = 0x1,
        LeftDown = 0x2,
        LeftUp = 0x4,
        RightDown = 0x8,
        RightUp = 0x10,
        MiddleDown = 0x20,
        MiddleUp = 0x40
    };
    enum TKeyFlag : qint32 { KeyUp = 0x2, KeyUnicode = 0x4 };
    // Positions run from 0 (left or top edge of the root) to this value (right or bottom edge).
    static constexpr quint32 MaxPosition = 65535;

    qint32 type = 0;
    qint32 code = 0;
    quint32 x = 0;
    quint32 y = 0;
    qint32 flags = 0;

    // Mouse, keyboard and wheel records are replayed; every other type is skipped.
    bool isReplayed() const { return type == Mouse || type == Keyboard || type == Wheel || type == KeyboardAlt; }
    bool isKeyboard() const { return type == Keyboard || type == KeyboardAlt; }
    // A mouse record with the motion flag: it only moves the pointer, whatever else it carries.
    bool isMove() const { return type == Mouse && (flags & MouseMove); }
    // A mouse record without the motion flag: the X button (1 to 3) that goes down or up, decided by the last set
    // bit in the order LeftDown, LeftUp, MiddleDown, MiddleUp, RightDown, RightUp. False for every other record and
    // for one with none of these bits.
    bool buttonChange(unsigned& aButton, bool& aPress) const;
    // The record changes nothing on the desktop wherever it is replayed: a skipped type, or a mouse record that
    // neither moves nor names a button.
    bool isInert() const;
};

// Reads a block of input records front to back. A trailing piece shorter than a record is read as one record
// whose missing bytes are zero.
class TInputRecordReader
{
public:
    explicit TInputRecordReader(const QByteArray& aBlock) : fBlock(aBlock) {}
    bool next(TMyInputEvent& aRecord);

private:
    const QByteArray fBlock; // shared, not copied
    int fAt = 0;
};

// Builds a block of input records, one after another with no header.
class TInputRecordWriter
{
public:
    TInputRecordWriter& append(const TMyInputEvent& aRecord);
    static void appendTo(QByteArray& aBlock, const TMyInputEvent& aRecord);
    const QByteArray& data() const { return fBlock; }

private:
    QByteArray fBlock;
};
