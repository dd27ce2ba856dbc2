// Process-wide state of the host side, shared by every role.
#pragma once

#include "host_session_manager.h"
#include "internet_id_manager.h"

#include <QString>

class TGlobalHost
{
public:
    // The options directory with a trailing separator; empty until a role's init sets it.
    static QString fConfigPath;
    // The session registry; only the host service fills it.
    static THostSessionManager fSessionManager;
    static const QString Main_Icon_Path;
    // Every role sets it once chosen.
    static bool fIsAgent;
    // Only the settings process sets it.
    static bool fIsConfig;

    // The Internet-ID manager, built with no parent; it lives in the main thread.
    static TInternetIdManager fInternetIdManager;

    // Points fConfigPath at this user's application data folder and the options file into it.
    static void locateOptionsFile();
};
