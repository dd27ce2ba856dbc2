// The keysyms that can type a Unicode code point, legacy ones first.
#include "unicode_to_keysym.h"

#include <algorithm>
#include <iterator>

namespace keyboard {

const KeySymUnicodePair kKeySymUnicodeMap[] = {
#include "unicode_to_keysym.inc"
};

const std::size_t kKeySymUnicodeMapSize = std::size(kKeySymUnicodeMap);

std::vector<uint32_t> GetKeySymsForUnicode(uint32_t code_point)
{
    std::vector<uint32_t> keysyms;
    if ((code_point >= 0x20 && code_point <= 0x7E) || (code_point >= 0xA0 && code_point <= 0xFF))
        keysyms.push_back(code_point);

    const KeySymUnicodePair* const end = kKeySymUnicodeMap + kKeySymUnicodeMapSize;
    const KeySymUnicodePair* pair = std::lower_bound(
        kKeySymUnicodeMap, end, code_point,
        [](const KeySymUnicodePair& entry, uint32_t wanted) { return entry.unicode < wanted; });
    for (; pair != end && pair->unicode == code_point; ++pair)
        keysyms.push_back(pair->keysym);

    keysyms.push_back(UnicodeKeysym(code_point));
    return keysyms;
}

} // namespace keyboard
