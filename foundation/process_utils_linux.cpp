// TChildProcess: the descriptors above the standard streams are closed in the child before its program runs.
#include "process_utils_linux.h"

#include <QProcess>

#include <fcntl.h>
#include <unistd.h>

namespace {

class TBareProcess : public QProcess
{
public:
    explicit TBareProcess(int aKeptDescriptor)
        : fKept(aKeptDescriptor)
    {}

protected:
    void setupChildProcess() override
    {
        // In the child, between fork and exec: only calls that are safe there. Qt's own pipes are close-on-exec
        // already; marking every other descriptor so closes the rest when the program starts.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        if (fKept >= 0)
            ::fcntl(fKept, F_SETFD, 0);
    }

private:
    const int fKept;
};

} // namespace

std::unique_ptr<QProcess> TChildProcess::makeProcess(int aKeptDescriptor)
{
    return std::make_unique<TBareProcess>(aKeptDescriptor);
}
