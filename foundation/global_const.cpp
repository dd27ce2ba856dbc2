// Values of the shared constants; the key and the proof phrase must match the viewer's copy.
#include "global_const.h"
#include "my_encryption.h"

const QString GlobalConst::VersionText = QStringLiteral("1.0.17.q");
const QString GlobalConst::sTrue = QStringLiteral("true");
const QString GlobalConst::sFalse = QStringLiteral("false");
const QString GlobalConst::ProductName = QStringLiteral("QOV");
const QString GlobalConst::VerAbbr = QStringLiteral("QOV");
const QString GlobalConst::AppNameHost = QStringLiteral("QOV Host");
const QString GlobalConst::ProductSite = QStringLiteral("https://qov-host.example/");
const QString GlobalConst::EulaResPath = QStringLiteral(":/other/other/eula_qov.txt");
const QString GlobalConst::IdServerAddress = QStringLiteral("id.qovhost.net");
const QString GlobalConst::SimpleCryptKey = QStringLiteral("EQBAvJ+0zSGMxFm+aOOaFe08o6OqPygw0/nyTLMfrk0=");
const QString GlobalConst::R_AUTH_TEST_PHRASE = QStringLiteral("qov_authproof");

// The simple key is registered before main, right after the text it is made from exists.
static const bool gSimpleKeyRegistered = TMyEncryption::initSimpleEncryption();
