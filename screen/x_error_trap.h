// Catches X protocol errors around requests that may fail; one trap at a time in the whole process.
#pragma once

#include <X11/Xlib.h>

#include <atomic>

// Whether a trap is active, and the error code of the last error it caught. Errors reach the handler on the
// thread whose display received them, so both are atomic.
extern std::atomic<bool> g_xserver_error_trap_enabled;
extern std::atomic<int> g_last_xserver_error_code;

// Stores the error's code as the last error code; installed while a trap is active.
int XServerErrorHandler(Display* aDisplay, XErrorEvent* aEvent);

// The X error handler is process-wide, so a trap holds a process-wide lock from its construction until it is
// disabled: a second thread that wants a trap waits until the first one is done.
class XErrorTrap
{
public:
    explicit XErrorTrap(Display* aDisplay);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    // Restores the previous handler, lets other traps in and returns the code of the last error caught (0: none).
    int lastErrorAndDisable();

private:
    XErrorHandler fOriginalHandler = nullptr;
    bool fEnabled = false;
};
