// The injection thread on X11: pointer, buttons, wheel and keys through XTest, text through the character injector.
#pragma once

#include "screen_event.h"

#include <bitset>
#include <memory>

typedef struct _XDisplay Display;

namespace keyboard {
class X11CharacterInjector;
}

// Owns its display connection and injector from initContext to unInitContext, both on its own thread. What the
// viewer pressed and never released is released as the thread ends.
class TScreenEventX11 : public TScreenEvent
{
    Q_OBJECT
public:
    // The most wheel clicks one record may give; larger deltas are cut to it.
    static constexpr int MaxWheelClicks = 100;
    // Wheel clicks per unit of delta: one click for about 53 units (a standard notch of 120 gives two).
    static constexpr float WheelClicksPerUnit = 0.01875f;

    TScreenEventX11(TVersion& aVersion, TScreenCapture& aCapture, TMsgManager<TMyMessage>& aResponseQueue,
                    TMsgManager<TMyMessage>& aHostQueue);
    ~TScreenEventX11() override;

protected:
    bool initContext() override;
    bool unInitContext() override;
    void processInput(TMyInputEvent& aEvent) override;
    void processMouseInput(TMyInputEvent& aEvent);
    void processKeyboardInput(TMyInputEvent& aEvent);

private:
    void processWheel(const TMyInputEvent& aEvent);
    void sendButton(unsigned aButton, bool aPress);
    void releaseHeld();

    Display* fDisplay = nullptr;
    std::unique_ptr<keyboard::X11CharacterInjector> fInjector;
    // Key codes and buttons (1 to 3) that a record pressed and no record has released yet.
    std::bitset<256> fHeldKeys;
    std::bitset<4> fHeldButtons;
};
