// Types Unicode characters on an X display, borrowing empty key codes for characters no key produces.
#include "x11_character_injector.h"

#include "tick_count.h"

#include <algorithm>

namespace keyboard {

X11CharacterInjector::X11CharacterInjector(std::unique_ptr<X11Keyboard> keyboard)
    : fKeyboard(std::move(keyboard))
{
    const uint64_t now = Now();
    for (const uint32_t keycode : fKeyboard->GetUnusedKeycodes())
        fSpareKeycodes.push_back(KeyInfo{keycode, now, 0});
}

X11CharacterInjector::~X11CharacterInjector()
{
    // A key left down would go on typing, or stay a modifier, for whatever the user does next.
    for (const uint32_t keycode : fHeldKeycodes)
        fKeyboard->PressKeyUp(keycode, 0);
    // Only key codes that still carry this injector's character are cleared: another injector on the
    // same display may have taken one over since, and its character must stay until it ends.
    for (const KeyInfo& entry : fSpareKeycodes) {
        if (entry.code_point != 0 && fKeyboard->KeycodeProduces(entry.keycode, entry.code_point))
            fKeyboard->ChangeKeyMapping(entry.keycode, 0);
    }
    fKeyboard->Sync();
}

void X11CharacterInjector::Inject(uint32_t code_point, bool release)
{
    fCharacters.push_back(TMyCodePoint{code_point, release});
    DoInject();
}

void X11CharacterInjector::DoInject()
{
    while (!fCharacters.empty()) {
        const TMyCodePoint character = fCharacters.front();
        fCharacters.pop_front();
        const MapResult result = MapCharacter(character.code_point);
        if (!result.success)
            continue; // dropped; nothing is retried later
        if (character.release) {
            fKeyboard->PressKeyUp(result.keycode, result.modifiers);
            fHeldKeycodes.erase(result.keycode);
        } else {
            fKeyboard->PressKeyDown(result.keycode, result.modifiers);
            fHeldKeycodes.insert(result.keycode);
        }
    }
    fKeyboard->Flush();
}

X11CharacterInjector::MapResult X11CharacterInjector::MapCharacter(uint32_t code_point)
{
    const MapResult failure{false, 0, 0};
    // Code point 0 would clear a spare key code and press a key that types nothing.
    if (code_point == 0)
        return failure;

    const uint64_t now = Now();
    uint32_t keycode = 0;
    uint32_t modifiers = 0;
    if (fKeyboard->FindKeycode(code_point, &keycode, &modifiers)) {
        const auto spare = std::find_if(fSpareKeycodes.begin(), fSpareKeycodes.end(),
                                        [keycode](const KeyInfo& entry) { return entry.keycode == keycode; });
        if (spare == fSpareKeycodes.end())
            return MapResult{true, keycode, modifiers};
        // The local copy of the map may lag behind another injector's remapping of a borrowed key
        // code; the server's map decides. When the character is gone from it, map it afresh.
        if (fKeyboard->KeycodeProduces(keycode, code_point)) {
            ResetKeyInfoExpirationTime(now, spare);
            return MapResult{true, keycode, modifiers};
        }
    }

    if (fSpareKeycodes.empty())
        return failure;
    const auto oldest = fSpareKeycodes.begin();
    if (oldest->expire_at > now)
        return failure; // every spare key code is still reserved
    if (!fKeyboard->ChangeKeyMapping(oldest->keycode, code_point))
        return failure;
    const MapResult result{true, oldest->keycode, 0};
    oldest->code_point = code_point;
    ResetKeyInfoExpirationTime(now, oldest);
    fKeyboard->Sync();
    return result;
}

void X11CharacterInjector::ResetKeyInfoExpirationTime(uint64_t now, KeyInfoList::iterator entry)
{
    // splice keeps the entry itself; the list stays in order of last use.
    entry->expire_at = now + kMappingExpireDuration;
    fSpareKeycodes.splice(fSpareKeycodes.end(), fSpareKeycodes, entry);
}

uint64_t X11CharacterInjector::Now()
{
    return static_cast<uint64_t>(TTickCount::getTickCount());
}

} // namespace keyboard
