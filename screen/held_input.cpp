// THeldInput: presses and releases followed record by record, and the records that release what is held.
#include "held_input.h"

#include "input_record.h"

namespace {

// The mouse flag that lets X button 1, 2 or 3 go.
constexpr qint32 ButtonUpFlags[] = {0, TMyInputEvent::LeftUp, TMyInputEvent::MiddleUp, TMyInputEvent::RightUp};

} // namespace

// Each record either changes a button or is a keyboard record. A button change sets or clears bit
// n for X button n, so pressing button 3 sets 8. A keyboard record is keyed by its character flag
// and its code. A key-up erases the key; a press adds it only while fewer than MaxKeys are held,
// and a repeated press changes nothing.
void THeldInput::note(const QByteArray& aBlock)
{
    TInputRecordReader reader(aBlock);
    TMyInputEvent record;
    while (reader.next(record)) {
        unsigned button = 0;
        bool press = false;
        if (record.buttonChange(button, press)) {
            fButtons = press ? fButtons | (1u << button) : fButtons & ~(1u << button);
        } else if (record.isKeyboard()) {
            const std::pair<bool, qint32> key((record.flags & TMyInputEvent::KeyUnicode) != 0, record.code);
            if (record.flags & TMyInputEvent::KeyUp)
                fKeys.erase(key);
            else if (fKeys.size() < size_t(MaxKeys))
                fKeys.insert(key);
        }
    }
}

// Button n's release flag comes from ButtonUpFlags[n]. Keys follow the set's order: virtual-key
// codes come before characters, each group in ascending code.
QByteArray THeldInput::releases() const
{
    TInputRecordWriter writer;
    for (unsigned button = 1; button <= 3; ++button) {
        if (fButtons & (1u << button)) {
            TMyInputEvent record;
            record.type = TMyInputEvent::Mouse;
            record.flags = ButtonUpFlags[button];
            writer.append(record);
        }
    }
    for (const std::pair<bool, qint32>& key : fKeys) {
        TMyInputEvent record;
        record.type = TMyInputEvent::Keyboard;
        record.code = key.second;
        record.flags = TMyInputEvent::KeyUp | (key.first ? TMyInputEvent::KeyUnicode : 0);
        writer.append(record);
    }
    return writer.data();
}

// Forgets what is held without producing any releases.
void THeldInput::clear()
{
    fKeys.clear();
    fButtons = 0;
}
