// The tray process's module; for now it holds its link key and lets the event loop run.
#include "host_tray_module.h"

THostTrayModule::THostTrayModule(QObject* aParent)
    : QObject(aParent)
{
}

void THostTrayModule::init()
{
}
