// The Linux child process: it takes none of this process's descriptors along.
#pragma once

#include "process_utils_base.h"

// A descriptor that another thread opens without close-on-exec at the moment of a start (the pipe of a
// library's helper program, say) would otherwise stay open in the child, and whoever waits for that pipe's end
// would wait for as long as the child runs. Only the standard streams reach the child, and the ready notice's
// descriptor when one is asked for.
class TChildProcess : public TChildProcessBase
{
protected:
    std::unique_ptr<QProcess> makeProcess(int aKeptDescriptor) override;
};
