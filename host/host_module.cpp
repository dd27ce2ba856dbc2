// The host service's module; for now it only keeps the role's event loop company.
#include "host_module.h"

THostModule::THostModule(QObject* aParent)
    : QObject(aParent)
{
}

void THostModule::init()
{
}
