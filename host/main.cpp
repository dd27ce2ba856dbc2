// Entry point: the command line picks which of the four roles this process plays.
#include "command_line_processor.h"

int main(int argc, char** argv)
{
    return TCommandLineProcessor::mainProcess(argc, argv);
}
