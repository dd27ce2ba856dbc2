// The settings process's one window: dashboard, port, IPv6 use and password, written to the options file on OK.
#pragma once

#include <QDialog>
#include <QString>

#include <memory>

#include "fm_settings_model.h"

class QTreeWidgetItem;

namespace Ui {
class TfmSettings;
}

class TfmSettings : public QDialog
{
    Q_OBJECT
public:
    // The item data role under which each navigation item keeps its page number (-1 for the group items).
    static constexpr int PageRole = Qt::UserRole + 10;
    static constexpr int RepaintDelay = 500;

    explicit TfmSettings(QWidget* aParent = nullptr);
    ~TfmSettings() override;

    TSettingsModel& model() { return fModel; }

private slots:
    void on_buttonBox_accepted();
    void on_buttonBox_rejected();
    void on_gbAuthKindSinglePassword_toggled(bool aOn);
    void on_pbCreateSinglePassword_clicked();
    void on_pbChangeSinglePassword_clicked();
    void on_pbRemoveSinglePassword_clicked();
    void on_pbPortReset_clicked();
    void on_pbDBIDConfigure_clicked();
    void on_lbVersion_linkActivated(QString aLink);
    void on_twNavigation_itemSelectionChanged();
    void updateInternetIdStatus();
    void saveFinished(bool aOk);

private:
    void init();
    void initNav();
    void loadSettings();
    void saveSettings();
    void updateUi();
    void updateDashboard();
    void askForPassword();
    void reportSaveFailure();

    TSettingsModel fModel;
    QTreeWidgetItem* fLastNavItem = nullptr;
    std::unique_ptr<Ui::TfmSettings> fUi;
};
