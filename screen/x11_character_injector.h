// Types Unicode characters on an X display, borrowing empty key codes for characters no key produces.
#pragma once

#include "x11_keyboard_impl.h"

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <set>

namespace keyboard {

class X11CharacterInjector
{
public:
    explicit X11CharacterInjector(std::unique_ptr<X11Keyboard> keyboard);
    // Releases the keys it pressed and has not released, then gives the borrowed key codes back to the keyboard map.
    ~X11CharacterInjector();

    X11CharacterInjector(const X11CharacterInjector&) = delete;
    X11CharacterInjector& operator=(const X11CharacterInjector&) = delete;

    // Presses (or, with release, releases) the key that types the code point.
    void Inject(uint32_t code_point, bool release);

    // How long a spare key code stays reserved after it was last mapped or used.
    static constexpr uint64_t kMappingExpireDuration = 200;

private:
    struct TMyCodePoint
    {
        uint32_t code_point;
        bool release;
    };

    // A spare key code; code_point is the character this injector last put on it, 0 while it has put
    // none there.
    struct KeyInfo
    {
        uint32_t keycode;
        uint64_t expire_at;
        uint32_t code_point;
    };
    using KeyInfoList = std::list<KeyInfo>;

    struct MapResult
    {
        bool success;
        uint32_t keycode;
        uint32_t modifiers;
    };

    void DoInject();
    MapResult MapCharacter(uint32_t code_point);
    void ResetKeyInfoExpirationTime(uint64_t now, KeyInfoList::iterator entry);
    static uint64_t Now();

    std::unique_ptr<X11Keyboard> fKeyboard;
    std::deque<TMyCodePoint> fCharacters;
    // In order of last use: the front entry is the one used longest ago.
    KeyInfoList fSpareKeycodes;
    // Key codes pressed for a character and not released since.
    std::set<uint32_t> fHeldKeycodes;
};

} // namespace keyboard
