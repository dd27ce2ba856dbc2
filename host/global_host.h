// Process-wide state of the host side, shared by every role.
#pragma once

#include <QString>

class TGlobalHost
{
public:
    // The options directory with a trailing separator; empty until a role's init sets it.
    static QString fConfigPath;
    static const QString Main_Icon_Path;
    // Every role sets it once chosen.
    static bool fIsAgent;
    // Only the settings process sets it.
    static bool fIsConfig;
};
