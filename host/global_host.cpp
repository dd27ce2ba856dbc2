// Values of the host side's process-wide state before any role is chosen.
#include "global_host.h"

#include "common_utils.h"
#include "host_opt.h"

#include <QStandardPaths>

QString TGlobalHost::fConfigPath;
// Built during static initialization, as is the Internet-ID manager below.
THostSessionManager TGlobalHost::fSessionManager;
const QString TGlobalHost::Main_Icon_Path = QStringLiteral(":/images/red-32.svg");
bool TGlobalHost::fIsAgent = false;
bool TGlobalHost::fIsConfig = false;
TInternetIdManager TGlobalHost::fInternetIdManager;

void TGlobalHost::locateOptionsFile()
{
    // The separator is added first so that the options file name joins straight onto the folder
    // for TOptBase's default file name.
    fConfigPath = TCommonUtils::includeTrailingPathDelimiter(
        QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
    TOptBase::fDefaultFileName = fConfigPath + THostOpt::OptionsFileName;
}
