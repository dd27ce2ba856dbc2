// Entry point: the command line picks which of the four roles this process plays.
#include "command_line_processor.h"
#include "scrypt.h"

int main(int argc, char** argv)
{
    // Before any thread: password hashes must give their memory back however many threads made them.
    TSCrypt::limitRetainedMemory();
    return TCommandLineProcessor::mainProcess(argc, argv);
}
