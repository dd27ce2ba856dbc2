// The process-wide X error trap: one lock, one handler, one last error code.
#include "x_error_trap.h"

#include <mutex>

std::atomic<bool> g_xserver_error_trap_enabled{false};
std::atomic<int> g_last_xserver_error_code{0};

namespace {
// Recursive, so that a thread that already holds a trap and opens another one does not wait for itself.
std::recursive_mutex& trapLock()
{
    static std::recursive_mutex lock;
    return lock;
}
int g_trapDepth = 0; // traps held by the owning thread, guarded by trapLock()
} // namespace

int XServerErrorHandler(Display* /*aDisplay*/, XErrorEvent* aEvent)
{
    g_last_xserver_error_code = aEvent->error_code;
    return 0;
}

XErrorTrap::XErrorTrap(Display* /*aDisplay*/)
{
    trapLock().lock();
    ++g_trapDepth;
    fOriginalHandler = XSetErrorHandler(&XServerErrorHandler);
    g_xserver_error_trap_enabled = true;
    g_last_xserver_error_code = 0;
    fEnabled = true;
}

XErrorTrap::~XErrorTrap()
{
    if (fEnabled)
        lastErrorAndDisable();
}

int XErrorTrap::lastErrorAndDisable()
{
    if (!fEnabled)
        return g_last_xserver_error_code;
    fEnabled = false;
    XSetErrorHandler(fOriginalHandler);
    const int code = g_last_xserver_error_code;
    if (--g_trapDepth == 0)
        g_xserver_error_trap_enabled = false;
    trapLock().unlock();
    return code;
}
