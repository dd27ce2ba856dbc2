// The keyboard of an X display as the character injector needs it, and its Xlib implementation.
#pragma once

#include <cstdint>
#include <vector>

typedef struct _XDisplay Display;

namespace keyboard {

// Key codes, modifier masks and code points are unsigned 32-bit values throughout.
class X11Keyboard
{
public:
    virtual ~X11Keyboard();

    // Key codes that the keyboard map leaves without any keysym, highest first.
    virtual std::vector<uint32_t> GetUnusedKeycodes() = 0;
    virtual void PressKeyPulse(uint32_t keycode, uint32_t modifiers) = 0;
    virtual void PressKeyDown(uint32_t keycode, uint32_t modifiers) = 0;
    virtual void PressKeyUp(uint32_t keycode, uint32_t modifiers) = 0;
    // A key code and modifier mask that type the character; the out values stay untouched on false.
    virtual bool FindKeycode(uint32_t code_point, uint32_t* keycode, uint32_t* modifiers) = 0;
    // Puts the character on the key code, or clears the key code for code point 0.
    virtual bool ChangeKeyMapping(uint32_t keycode, uint32_t code_point) = 0;
    virtual void Flush() = 0;
    virtual void Sync() = 0;
    // Whether the server's map, read afresh, has the key code type the character. Another client may
    // have remapped a borrowed key code since this one last looked.
    virtual bool KeycodeProduces(uint32_t keycode, uint32_t code_point) = 0;
};

// Core Xlib, XKB and XTest requests on a display connection that it is given and never closes.
class X11KeyboardImpl : public X11Keyboard
{
public:
    explicit X11KeyboardImpl(Display* display);

    std::vector<uint32_t> GetUnusedKeycodes() override;
    void PressKeyPulse(uint32_t keycode, uint32_t modifiers) override;
    void PressKeyDown(uint32_t keycode, uint32_t modifiers) override;
    void PressKeyUp(uint32_t keycode, uint32_t modifiers) override;
    bool FindKeycode(uint32_t code_point, uint32_t* keycode, uint32_t* modifiers) override;
    bool ChangeKeyMapping(uint32_t keycode, uint32_t code_point) override;
    void Flush() override;
    void Sync() override;
    bool KeycodeProduces(uint32_t keycode, uint32_t code_point) override;

private:
    // Sends the key events with the modifiers of the mask locked, then puts their locks back as they were.
    void SendKeyEvents(uint32_t keycode, uint32_t modifiers, bool press, bool release);

    Display* fDisplay;
};

} // namespace keyboard
