// Constants shared by every role of the program, fixed at build time.
#pragma once

#include <QString>

class GlobalConst
{
public:
    static const QString VersionText;
    static const QString sTrue;
    static const QString sFalse;
    static const QString ProductName;
    static const QString VerAbbr;
    static const QString AppNameHost;
    // The product's web site: the panel's site link and the about box's feedback line.
    static const QString ProductSite;
    static const QString EulaResPath;
    static const QString IdServerAddress;
    static const QString SimpleCryptKey;
    static const QString R_AUTH_TEST_PHRASE;
};
