// What a viewer's input records hold down: the keys and buttons pressed and not released since, and the records that
// release them.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <set>
#include <utility>

// Follows the blocks of input records that a screen channel passes on. Keys are told apart by their code and
// whether it is a character (flag 0x4) or a virtual-key code; types 2 and 13 are alike. Buttons follow the rule by
// which the replay picks a record's button. Only so many keys are followed: a viewer cannot make this grow without
// end by pressing codes that no key carries.
class THeldInput
{
public:
    static constexpr int MaxKeys = 256;

    void note(const QByteArray& aBlock);
    bool isEmpty() const { return fKeys.empty() && fButtons == 0; }
    // Records that release every key and button held, buttons first; empty when nothing is held.
    QByteArray releases() const;
    void clear();

private:
    // (character, code)
    std::set<std::pair<bool, qint32>> fKeys;
    // Bit n for X button n (1 to 3).
    unsigned fButtons = 0;
};
