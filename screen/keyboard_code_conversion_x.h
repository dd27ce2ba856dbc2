// Windows virtual-key codes turned into X keysyms and into key codes of the current X keyboard map.
#pragma once

#include <cstdint>

typedef struct _XDisplay Display;

namespace keyboard {

// A Windows virtual-key code (0 to 255 in practice).
using KeyboardCode = int;

// The keysym that the key gives, with or without Shift; 0 when the code has none.
uint32_t XKeysymForWindowsKeyCode(KeyboardCode code, bool shift);

// The X key code (0 to 255) that carries the unshifted keysym of the key; 0 when none does.
// flags is accepted for the callers' sake and not used.
int XKeyCodeForWindowsKeyCode(KeyboardCode code, int flags, Display* display);

} // namespace keyboard
