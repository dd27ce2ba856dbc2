// The keyboard of an X display as the character injector needs it, and its Xlib implementation.
#include "x11_keyboard_impl.h"

#include "unicode_to_keysym.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace keyboard {

namespace {

// The modifier sets tried for a key, in order: none, Shift, Mod2, Mod3, Mod4, and Shift with each of
// the last three.
constexpr uint32_t kModifierMasks[] = {0, 0x01, 0x10, 0x20, 0x40, 0x11, 0x21, 0x41};

// Keysym arrays from XGetKeyboardMapping are freed with XFree; the unique_ptr below does that on
// every return path.
struct XFreeDeleter
{
    void operator()(KeySym* keysyms) const { XFree(keysyms); }
};
using KeySymList = std::unique_ptr<KeySym, XFreeDeleter>;

} // namespace

X11Keyboard::~X11Keyboard() = default;

X11KeyboardImpl::X11KeyboardImpl(Display* display)
    : fDisplay(display)
{
}

// Fetches the whole keyboard map in one request: each key code owns perKeycode consecutive
// keysyms, and a key code counts as unused when all of them are NoSymbol. The loop runs from the
// highest key code down, which gives the result its order.
std::vector<uint32_t> X11KeyboardImpl::GetUnusedKeycodes()
{
    std::vector<uint32_t> unused;
    int minKeycode = 0;
    int maxKeycode = 0;
    XDisplayKeycodes(fDisplay, &minKeycode, &maxKeycode);
    // A reversed range would make the request count zero or negative, so it gives an empty list
    // instead.
    if (maxKeycode < minKeycode)
        return unused;

    int perKeycode = 0;
    const KeySymList map(XGetKeyboardMapping(fDisplay, static_cast<KeyCode>(minKeycode),
                                             maxKeycode - minKeycode + 1, &perKeycode));
    if (!map)
        return unused;
    for (int keycode = maxKeycode; keycode >= minKeycode; --keycode) {
        // Row offset of the key code: with minKeycode 8 and perKeycode 4, key code 10 starts at
        // element (10 - 8) * 4 = 8.
        const KeySym* first = map.get() + static_cast<std::ptrdiff_t>(keycode - minKeycode) * perKeycode;
        if (std::all_of(first, first + perKeycode, [](KeySym keysym) { return keysym == NoSymbol; }))
            unused.push_back(static_cast<uint32_t>(keycode));
    }
    return unused;
}

void X11KeyboardImpl::PressKeyPulse(uint32_t keycode, uint32_t modifiers)
{
    SendKeyEvents(keycode, modifiers, true, true);
}

void X11KeyboardImpl::PressKeyDown(uint32_t keycode, uint32_t modifiers)
{
    SendKeyEvents(keycode, modifiers, true, false);
}

void X11KeyboardImpl::PressKeyUp(uint32_t keycode, uint32_t modifiers)
{
    SendKeyEvents(keycode, modifiers, false, true);
}

void X11KeyboardImpl::SendKeyEvents(uint32_t keycode, uint32_t modifiers, bool press, bool release)
{
    // A lock the user had set (NumLock, say) must survive the character; only the locks this call
    // added are taken off again.
    unsigned int lockedBefore = 0;
    if (modifiers != 0) {
        XkbStateRec state{};
        if (XkbGetState(fDisplay, XkbUseCoreKbd, &state) == Success)
            lockedBefore = state.locked_mods & modifiers;
        // Affect and values are both the mask, so every modifier in it becomes locked. Example:
        // mask 0x11 with Mod2 already locked gives lockedBefore 0x10; the final call keeps 0x10
        // locked and unlocks only 0x01. If XkbGetState fails, lockedBefore stays 0 and all of the
        // mask's locks are cleared afterwards.
        XkbLockModifiers(fDisplay, XkbUseCoreKbd, modifiers, modifiers);
    }
    // Pulse sends both events, Down only the press and Up only the release; each call locks and
    // restores the modifiers on its own.
    if (press)
        XTestFakeKeyEvent(fDisplay, keycode, True, CurrentTime);
    if (release)
        XTestFakeKeyEvent(fDisplay, keycode, False, CurrentTime);
    if (modifiers != 0)
        XkbLockModifiers(fDisplay, XkbUseCoreKbd, modifiers, lockedBefore);
}

// Tries each keysym for the code point on the single key code XKeysymToKeycode reports. The masks
// are tried in table order, so an unshifted level wins over a shifted one. A mask is accepted only
// when XkbLookupKeySym confirms that the key really yields that keysym under it. The first match
// returned, and false if no keysym matches under any mask.
bool X11KeyboardImpl::FindKeycode(uint32_t code_point, uint32_t* keycode, uint32_t* modifiers)
{
    for (const uint32_t keysym : GetKeySymsForUnicode(code_point)) {
        const KeyCode candidate = XKeysymToKeycode(fDisplay, keysym);
        for (const uint32_t mask : kModifierMasks) {
            unsigned int used = 0;
            KeySym produced = NoSymbol;
            if (XkbLookupKeySym(fDisplay, candidate, mask, &used, &produced) && produced == keysym) {
                *keycode = candidate;
                *modifiers = mask;
                return true;
            }
        }
    }
    return false;
}

bool X11KeyboardImpl::ChangeKeyMapping(uint32_t keycode, uint32_t code_point)
{
    KeySym keysym = NoSymbol;
    if (code_point != 0) {
        // A "U" and at most eight hex digits fit; code point 0x20AC, for example, becomes "U20ac".
        char name[16];
        std::snprintf(name, sizeof name, "U%x", code_point);
        keysym = XStringToKeysym(name);
        if (keysym == NoSymbol)
            return false;
    }
    // The same keysym in both columns, so that a locked Shift types the same character.
    KeySym columns[2] = {keysym, keysym};
    // One key code with two keysyms per key code. The request is only queued here, so a server
    // error does not reach the return value; Flush or Sync send it.
    XChangeKeyboardMapping(fDisplay, static_cast<int>(keycode), 2, columns, 1);
    return true;
}

void X11KeyboardImpl::Flush()
{
    // Sends the queued requests without waiting for the server.
    XFlush(fDisplay);
}

void X11KeyboardImpl::Sync()
{
    // Waits until the server has handled every queued request.
    XSync(fDisplay, False);
}

bool X11KeyboardImpl::KeycodeProduces(uint32_t keycode, uint32_t code_point)
{
    int perKeycode = 0;
    // Reads only this key code's row afresh from the server.
    const KeySymList map(XGetKeyboardMapping(fDisplay, static_cast<KeyCode>(keycode), 1, &perKeycode));
    if (!map)
        return false;
    const std::vector<uint32_t> wanted = GetKeySymsForUnicode(code_point);
    // True if any column holds one of the code point's keysyms; unlike FindKeycode, no modifier
    // mask is checked.
    return std::any_of(map.get(), map.get() + perKeycode, [&wanted](KeySym keysym) {
        return keysym != NoSymbol && std::find(wanted.begin(), wanted.end(), keysym) != wanted.end();
    });
}

} // namespace keyboard
