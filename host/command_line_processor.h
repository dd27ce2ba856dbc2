// Start-up: reads the command line, takes the role's markers and runs the role.
#pragma once

#include <QString>
#include <QStringList>

class TCommandLineProcessor
{
public:
    enum class TRole { HostService, Settings, Tray, Work };
    struct TRoleChoice
    {
        TRole role = TRole::HostService;
        // The value of "-ipc", empty when it is missing.
        QString ipc;
    };

    static int mainProcess(int argc, char** argv);
    // The role that a command line (program path first) picks; options it does not declare are ignored.
    static TRoleChoice chooseRole(const QStringList& aArguments);

    static QStringList fArgumentList;
};
