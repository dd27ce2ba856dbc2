// The settings window; for now a plain dialog whose closing ends the settings process.
#include "fm_settings.h"

TfmSettings::TfmSettings(QWidget* aParent)
    : QDialog(aParent)
{
    setWindowTitle(tr("Dialog"));
    resize(685, 552);
}
