// The work process's module; for now it holds its endpoint id and lets the event loop run.
#include "host_work_module.h"

THostWorkModule::THostWorkModule(QObject* aParent)
    : QObject(aParent)
{
}

void THostWorkModule::init()
{
}
