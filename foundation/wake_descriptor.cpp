// The wake descriptor over an eventfd.
#include "wake_descriptor.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

TWakeDescriptor::TWakeDescriptor()
    : fDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{}

TWakeDescriptor::~TWakeDescriptor()
{
    if (fDescriptor >= 0)
        ::close(fDescriptor);
}

void TWakeDescriptor::ring()
{
    if (fDescriptor < 0)
        return;
    const uint64_t one = 1;
    // A full counter (after some 2^64 rings) is readable already; nothing else can fail here.
    while (::write(fDescriptor, &one, sizeof one) < 0 && errno == EINTR) {}
}

void TWakeDescriptor::drain()
{
    if (fDescriptor < 0)
        return;
    uint64_t count = 0;
    while (::read(fDescriptor, &count, sizeof count) < 0 && errno == EINTR) {}
}
