// Values of the host side's process-wide state before any role is chosen.
#include "global_host.h"

QString TGlobalHost::fConfigPath;
const QString TGlobalHost::Main_Icon_Path = QStringLiteral(":/images/red-32.svg");
bool TGlobalHost::fIsAgent = false;
bool TGlobalHost::fIsConfig = false;

THostSessionManager TGlobalHost::fSessionManager;
TInternetIdManager TGlobalHost::fInternetIdManager;
