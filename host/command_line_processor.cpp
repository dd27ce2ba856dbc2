// Start-up: reads the command line, takes the role's markers and runs the role.
#include "command_line_processor.h"

QStringList TCommandLineProcessor::fArgumentList;

int TCommandLineProcessor::mainProcess(int argc, char** argv)
{
    fArgumentList.clear();
    for (int i = 0; i < argc; ++i)
        fArgumentList.append(QString::fromLocal8Bit(argv[i]));
    return 0;
}
