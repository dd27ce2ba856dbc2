// The keysyms that can type a Unicode code point, legacy ones first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace keyboard {

// One legacy keysym and the code point it types.
struct KeySymUnicodePair
{
    uint32_t keysym;
    uint32_t unicode;
};

// The legacy keysyms of the X11 keysym sets that type a character, sorted by code point; equal code
// points keep their keysym order. Latin-1 keysyms are not listed: they equal their code points.
extern const KeySymUnicodePair kKeySymUnicodeMap[];
extern const std::size_t kKeySymUnicodeMapSize;

// The keysym of a code point under the Unicode keysym convention.
constexpr uint32_t UnicodeKeysym(uint32_t code_point) { return 0x01000000u | code_point; }

// The candidate keysyms for a code point in the order they are tried: the Latin-1 keysym when the
// code point is printable Latin-1, the legacy keysyms of the table, then always the Unicode keysym.
std::vector<uint32_t> GetKeySymsForUnicode(uint32_t code_point);

} // namespace keyboard
