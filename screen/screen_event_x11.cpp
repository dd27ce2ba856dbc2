// Replays input records on the X display through XTest; text goes through the character injector.
#include "screen_event_x11.h"

#include <QDebug>

#include "keyboard_code_conversion_x.h"
#include "x11_character_injector.h"
#include "x11_keyboard_impl.h"
#include "x_error_trap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

constexpr unsigned WheelUpButton = 4;
constexpr unsigned WheelDownButton = 5;
constexpr uint32_t MaxCodePoint = 0x10FFFF;

// A viewer position (0 to 65535 across the root) in root pixels. Values past the range are taken as the far edge,
// so no product can overflow what X carries.
int scalePosition(quint32 aPosition, int aRootExtent)
{
    const quint32 position = qMin(aPosition, TMyInputEvent::MaxPosition);
    return qRound(position / double(TMyInputEvent::MaxPosition) * aRootExtent);
}

} // namespace

TScreenEventX11::TScreenEventX11(TVersion& aVersion, TScreenCapture& aCapture,
                                 TMsgManager<TMyMessage>& aResponseQueue, TMsgManager<TMyMessage>& aHostQueue)
    : TScreenEvent(aVersion, aCapture, aResponseQueue, aHostQueue)
{
}

TScreenEventX11::~TScreenEventX11()
{
    // The owner awaits the thread; this only keeps a forgotten one from running on into a freed object.
    requestStop();
    wait();
}

bool TScreenEventX11::initContext()
{
    fDisplay = XOpenDisplay(nullptr);
    if (!fDisplay) {
        qDebug() << "Error: XOpenDisplay";
        return false;
    }
    int opcode = 0;
    int event = 0;
    int error = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    if (!XkbQueryExtension(fDisplay, &opcode, &event, &error, &major, &minor)) {
        qDebug() << "Error: XkbQueryExtension";
        XCloseDisplay(fDisplay);
        fDisplay = nullptr;
        return false;
    }
    fInjector = std::make_unique<keyboard::X11CharacterInjector>(
        std::make_unique<keyboard::X11KeyboardImpl>(fDisplay));
    return true;
}

bool TScreenEventX11::unInitContext()
{
    if (fDisplay)
        releaseHeld();
    // The injector releases the characters it holds and gives its borrowed key codes back.
    fInjector.reset();
    if (!fDisplay)
        return false;
    XCloseDisplay(fDisplay);
    fDisplay = nullptr;
    return true;
}

void TScreenEventX11::releaseHeld()
{
    for (unsigned button = 1; button < fHeldButtons.size(); ++button) {
        if (fHeldButtons.test(button))
            XTestFakeButtonEvent(fDisplay, button, False, CurrentTime);
    }
    for (unsigned keycode = 0; keycode < fHeldKeys.size(); ++keycode) {
        if (fHeldKeys.test(keycode))
            XTestFakeKeyEvent(fDisplay, keycode, False, CurrentTime);
    }
    fHeldButtons.reset();
    fHeldKeys.reset();
    XFlush(fDisplay);
}

void TScreenEventX11::processInput(TMyInputEvent& aEvent)
{
    if (!fDisplay || !fInjector)
        return;
    switch (aEvent.type) {
    case TMyInputEvent::Mouse:
    case TMyInputEvent::Wheel:
        processMouseInput(aEvent);
        break;
    case TMyInputEvent::Keyboard:
    case TMyInputEvent::KeyboardAlt:
        processKeyboardInput(aEvent);
        break;
    default:
        break;
    }
}

void TScreenEventX11::processMouseInput(TMyInputEvent& aEvent)
{
    XWindowAttributes root;
    {
        XErrorTrap trap(fDisplay);
        const Status ok = XGetWindowAttributes(fDisplay, DefaultRootWindow(fDisplay), &root);
        if (trap.lastErrorAndDisable() != 0 || !ok) {
            qDebug() << "Error XGetWindowAttributes";
            return;
        }
    }

    if (aEvent.type == TMyInputEvent::Wheel) {
        // A wheel delta is all delta: its low bit is not the motion flag.
        processWheel(aEvent);
        return;
    }
    if (aEvent.flags & TMyInputEvent::MouseMove) {
        XTestFakeMotionEvent(fDisplay, DefaultScreen(fDisplay), scalePosition(aEvent.x, root.width),
                             scalePosition(aEvent.y, root.height), CurrentTime);
        XFlush(fDisplay);
        return;
    }

    unsigned button = 0;
    bool press = false;
    if (!aEvent.buttonChange(button, press))
        return;
    sendButton(button, press);
    fHeldButtons.set(button, press);
    XFlush(fDisplay);
    wakeCapture();
}

void TScreenEventX11::processWheel(const TMyInputEvent& aEvent)
{
    // In 64 bits, so that the most negative delta has a magnitude too.
    const qint64 delta = aEvent.flags;
    const qint64 magnitude = delta < 0 ? -delta : delta;
    const float clicksWanted = float(magnitude) * WheelClicksPerUnit;
    const int clicks = clicksWanted >= float(MaxWheelClicks) ? MaxWheelClicks : int(clicksWanted);
    const unsigned button = delta > 0 ? WheelUpButton : WheelDownButton;
    for (int click = 0; click < clicks && !isStopRequested(); ++click) {
        sendButton(button, true);
        sendButton(button, false);
        XFlush(fDisplay);
    }
    wakeCapture();
}

void TScreenEventX11::sendButton(unsigned aButton, bool aPress)
{
    XTestFakeButtonEvent(fDisplay, aButton, aPress ? True : False, CurrentTime);
}

void TScreenEventX11::processKeyboardInput(TMyInputEvent& aEvent)
{
    const bool release = aEvent.flags & TMyInputEvent::KeyUp;
    if (aEvent.flags & TMyInputEvent::KeyUnicode) {
        const uint32_t codePoint = static_cast<uint32_t>(aEvent.code);
        if (codePoint <= MaxCodePoint)
            fInjector->Inject(codePoint, release);
        return;
    }
    const int keycode = keyboard::XKeyCodeForWindowsKeyCode(aEvent.code, 0, fDisplay);
    if (keycode <= 0 || keycode >= int(fHeldKeys.size()))
        return;
    XTestFakeKeyEvent(fDisplay, static_cast<unsigned>(keycode), release ? False : True, CurrentTime);
    fHeldKeys.set(static_cast<size_t>(keycode), !release);
    XFlush(fDisplay);
}
