// Windows virtual-key codes turned into X keysyms and into key codes of the current X keyboard map.
#include "keyboard_code_conversion_x.h"

#include <X11/Xlib.h>

namespace keyboard {

namespace {

// Keysyms of the digit row with Shift, 0 to 9, as on a US layout.
constexpr uint32_t kShiftedDigits[10] = {0x29, 0x21, 0x40, 0x23, 0x24, 0x25, 0x5E, 0x26, 0x2A, 0x28};

// The punctuation keys that change with Shift.
struct PunctuationKey
{
    KeyboardCode code;
    uint32_t plain;
    uint32_t shifted;
};
constexpr PunctuationKey kPunctuation[] = {
    {0xBA, 0x3B, 0x3A}, // VK_OEM_1: semicolon, colon
    {0xBB, 0x3D, 0x2B}, // VK_OEM_PLUS: equal, plus
    {0xBC, 0x2C, 0x3C}, // VK_OEM_COMMA: comma, less
    {0xBD, 0x2D, 0x5F}, // VK_OEM_MINUS: minus, underscore
    {0xBE, 0x2E, 0x3E}, // VK_OEM_PERIOD: period, greater
    {0xBF, 0x2F, 0x3F}, // VK_OEM_2: slash, question
    {0xC0, 0x60, 0x7E}, // VK_OEM_3: grave, asciitilde
    {0xDB, 0x5B, 0x7B}, // VK_OEM_4: bracketleft, braceleft
    {0xDC, 0x5C, 0x7C}, // VK_OEM_5: backslash, bar
    {0xDD, 0x5D, 0x7D}, // VK_OEM_6: bracketright, braceright
    {0xDE, 0x27, 0x22}, // VK_OEM_7: apostrophe, quotedbl
    {0xE2, 0xBB, 0xAB}, // VK_OEM_102: guillemotright, guillemotleft
};

// Keys whose keysym does not depend on Shift.
uint32_t UnshiftedKeysym(KeyboardCode code)
{
    switch (code) {
    case 0x08: return 0xFF08; // BackSpace
    case 0x0C: return 0xFF0B; // Clear
    case 0x0D: return 0xFF0D; // Return
    case 0x10:
    case 0xA0: return 0xFFE1; // Shift_L
    case 0xA1: return 0xFFE2; // Shift_R
    case 0x11:
    case 0xA2: return 0xFFE3; // Control_L
    case 0xA3: return 0xFFE4; // Control_R
    case 0x12:
    case 0xA4: return 0xFFE9; // Alt_L
    case 0xA5: return 0xFFEA; // Alt_R
    case 0x13: return 0xFF13; // Pause
    case 0x14: return 0xFFE5; // Caps_Lock
    case 0x15: return 0xFF2D; // Kana_Lock
    case 0x19: return 0xFF34; // Hangul_Hanja
    case 0x1B: return 0xFF1B; // Escape
    case 0x1C: return 0xFF23; // Henkan
    case 0x1D: return 0xFF22; // Muhenkan
    case 0x20: return 0x0020; // space
    case 0x21: return 0xFF55; // Prior
    case 0x22: return 0xFF56; // Next
    case 0x23: return 0xFF57; // End
    case 0x24: return 0xFF50; // Home
    case 0x25: return 0xFF51; // Left
    case 0x26: return 0xFF52; // Up
    case 0x27: return 0xFF53; // Right
    case 0x28: return 0xFF54; // Down
    case 0x29: return 0xFF60; // Select
    case 0x2A: return 0xFF61; // Print
    case 0x2B: return 0xFF62; // Execute
    case 0x2D: return 0xFF63; // Insert
    case 0x2E: return 0xFFFF; // Delete
    case 0x2F: return 0xFF6A; // Help
    case 0x5B: return 0xFFEB; // Super_L
    case 0x5C: return 0xFFEC; // Super_R
    case 0x5D: return 0xFF67; // Menu
    case 0x6A: return 0xFFAA; // KP_Multiply
    case 0x6B: return 0xFFAB; // KP_Add
    case 0x6D: return 0xFFAD; // KP_Subtract
    case 0x6E: return 0xFFAE; // KP_Decimal
    case 0x6F: return 0xFFAF; // KP_Divide
    case 0x90: return 0xFF7F; // Num_Lock
    case 0x91: return 0xFF14; // Scroll_Lock
    case 0x97: return 0x1008FF95; // XF86WLAN
    case 0x98: return 0x1008FF2A; // XF86PowerOff
    case 0xA6: return 0x1008FF26; // XF86Back
    case 0xA7: return 0x1008FF27; // XF86Forward
    case 0xA8: return 0x1008FF73; // XF86Reload
    case 0xA9: return 0x1008FF28; // XF86Stop
    case 0xAA: return 0x1008FF1B; // XF86Search
    case 0xAB: return 0x1008FF30; // XF86Favorites
    case 0xAC: return 0x1008FF18; // XF86HomePage
    case 0xAD: return 0x1008FF12; // XF86AudioMute
    case 0xAE: return 0x1008FF11; // XF86AudioLowerVolume
    case 0xAF: return 0x1008FF13; // XF86AudioRaiseVolume
    case 0xB0: return 0x1008FF17; // XF86AudioNext
    case 0xB1: return 0x1008FF16; // XF86AudioPrev
    case 0xB2: return 0x1008FF15; // XF86AudioStop
    case 0xB3: return 0x1008FF14; // XF86AudioPlay
    case 0xB4: return 0x1008FF19; // XF86Mail
    case 0xB6: return 0x1008FF4A; // XF86LaunchA
    case 0xB7: return 0x1008FF4B; // XF86LaunchB
    case 0xD8: return 0x1008FF03; // XF86MonBrightnessDown
    case 0xD9: return 0x1008FF02; // XF86MonBrightnessUp
    case 0xDA: return 0x1008FF06; // XF86KbdBrightnessDown
    case 0xE8: return 0x1008FF05; // XF86KbdBrightnessUp
    case 0xDF: return 0xFE11; // ISO_Level5_Shift
    case 0xE1: return 0xFE03; // ISO_Level3_Shift
    case 0xE6: return 0xFF20; // Multi_key
    case 0xF3:
    case 0xF4: return 0xFF2A; // Zenkaku_Hankaku
    default: return 0;
    }
}

} // namespace

uint32_t XKeysymForWindowsKeyCode(KeyboardCode code, bool shift)
{
    if (code == 0x09) // Tab; Shift gives the backward tab
        return shift ? 0xFE20 : 0xFF09;
    if (code >= 0x30 && code <= 0x39)
        return shift ? kShiftedDigits[code - 0x30] : static_cast<uint32_t>(code);
    if (code >= 0x41 && code <= 0x5A) // letters: the capital's keysym is the code itself
        return shift ? static_cast<uint32_t>(code) : static_cast<uint32_t>(code + 0x20);
    if (code >= 0x60 && code <= 0x69) // VK_NUMPAD0 to VK_NUMPAD9: KP_0 to KP_9
        return 0xFFB0 + static_cast<uint32_t>(code - 0x60);
    if (code >= 0x70 && code <= 0x87) // VK_F1 to VK_F24: F1 to F24
        return 0xFFBE + static_cast<uint32_t>(code - 0x70);
    for (const PunctuationKey& key : kPunctuation) {
        if (key.code == code)
            return shift ? key.shifted : key.plain;
    }
    return UnshiftedKeysym(code);
}

int XKeyCodeForWindowsKeyCode(KeyboardCode code, int /*flags*/, Display* display)
{
    const uint32_t keysym = XKeysymForWindowsKeyCode(code, false);
    if (keysym == 0 || !display)
        return 0;
    return XKeysymToKeycode(display, keysym);
}

} // namespace keyboard
