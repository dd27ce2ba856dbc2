// Start-up: reads the command line, takes the role's markers and runs the role.
#pragma once

#include <QStringList>

class TCommandLineProcessor
{
public:
    static int mainProcess(int argc, char** argv);
    static QStringList fArgumentList;
};
