// Entry point: the command line picks which of the four roles this process plays.
#include "command_line_processor.h"
#include "descriptor_budget.h"
#include "scrypt.h"

int main(int argc, char** argv)
{
    // Before any thread: password hashes must give their memory back however many threads made them, and the
    // host's caps are derived from the descriptor limit, which is raised as far as it goes first.
    TSCrypt::limitRetainedMemory();
    TDescriptorBudget::raiseLimit();
    return TCommandLineProcessor::mainProcess(argc, argv);
}
