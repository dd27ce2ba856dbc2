// The settings process's one window.
#pragma once

#include <QDialog>

class TfmSettings : public QDialog
{
    Q_OBJECT
public:
    explicit TfmSettings(QWidget* aParent = nullptr);
};
