// TfmSettings: the widgets of the settings dialog over its model, the navigation and the windows it opens.
#include "fm_settings.h"
#include "ui_fm_settings.h"

#include <QDir>
#include <QHostInfo>
#include <QMessageBox>
#include <QNetworkInterface>
#include <QPushButton>
#include <QTimer>

#include "about_form.h"
#include "app_instance_thread.h"
#include "common_utils.h"
#include "fm_internet_id.h"
#include "fm_set_password.h"
#include "global_host.h"
#include "opt_base.h"

TfmSettings::TfmSettings(QWidget* aParent)
    : QDialog(aParent)
    , fUi(std::make_unique<Ui::TfmSettings>())
{
    fUi->setupUi(this);
    init();
}

TfmSettings::~TfmSettings() = default;

void TfmSettings::init()
{
    // Runs before fModel.init below, which is handed TOptBase::fDefaultFileName as the file to
    // load and later save.
    TGlobalHost::locateOptionsFile();
    initNav();
    // Both signals are connected before the model starts polling and connecting, so no status
    // reply or save outcome arrives before this window listens.
    connect(&fModel, &TSettingsModel::statusChanged, this, &TfmSettings::updateInternetIdStatus);
    connect(&fModel, &TSettingsModel::saveFinished, this, &TfmSettings::saveFinished);
    // The name the model's own server listens under is built from the settings IPC name and the
    // current user's name, passed through correctMutexName.
    fModel.init(TOptBase::fDefaultFileName,
                TAppInstanceThread::correctMutexName(TAppInstanceThread::Ipc_QOV_Config_Settings
                                                     + TAppInstanceThread::getCurrentUserName()));
    // The widgets are filled only after init, because loadSettings reads the values the model took
    // from the file.
    loadSettings();
    fUi->lbVersion->setText(TAboutTexts::versionLink());
    setWindowIcon(QIcon(QStringLiteral(":/images/blue-32.svg")));
    // The dashboard port is the one read from the file at load time, not the one being edited in
    // the spin box.
    updateDashboard();
    updateUi();
    // One repaint of the OK button, RepaintDelay milliseconds after setup.
    QTimer::singleShot(RepaintDelay, this, [this] { fUi->buttonBox->button(QDialogButtonBox::Ok)->repaint(); });
}

// Each group item stores page -1 under PageRole so that choosing it never switches the page; the
// first child, the dashboard, is made current.
void TfmSettings::initNav()
{
    struct TNavItem
    {
        const char* group;
        const char* child;
        int page;
    };
    // The page numbers are indices into stackedWidget.
    static const TNavItem items[] = {
        {"General", "Dashboard", 0},
        {"Network", "Port", 1},
        {"Security", "Authentication", 2},
    };
    QTreeWidget* tree = fUi->twNavigation;
    tree->clear();
    QTreeWidgetItem* dashboard = nullptr;
    for (const TNavItem& entry : items) {
        auto* group = new QTreeWidgetItem(tree, {QString::fromLatin1(entry.group)});
        group->setData(0, PageRole, -1);
        auto* child = new QTreeWidgetItem(group, {QString::fromLatin1(entry.child)});
        child->setData(0, PageRole, entry.page);
        if (!dashboard)
            dashboard = child;
    }
    tree->expandAll();
    tree->setCurrentItem(dashboard);
}

void TfmSettings::on_twNavigation_itemSelectionChanged()
{
    const QList<QTreeWidgetItem*> selected = fUi->twNavigation->selectedItems();
    if (!selected.isEmpty()) {
        // The item is remembered even when it is a group, so a lost selection can be given back to
        // it.
        fLastNavItem = selected.first();
        const int page = fLastNavItem->data(0, PageRole).toInt();
        if (page >= 0)
            fUi->stackedWidget->setCurrentIndex(page);
        return;
    }
    // The tree never stays without a selection: the item chosen last is chosen again.
    if (!fLastNavItem)
        return;
    // The remembered pointer is checked against the items the tree still holds, because initNav's
    // clear deletes the items it had before.
    const QList<QTreeWidgetItem*> all =
        fUi->twNavigation->findItems(QStringLiteral("*"), Qt::MatchWildcard | Qt::MatchRecursive, 0);
    if (all.contains(fLastNavItem))
        fLastNavItem->setSelected(true);
}

void TfmSettings::loadSettings()
{
    fUi->sbPort->setValue(fModel.port());
    fUi->cbUseIPv6->setChecked(fModel.useIpv6());
    fUi->gbAuthKindSinglePassword->setChecked(fModel.passwordKind());
}

// Only copies the widgets into the model; nothing is written until the model's accept.
void TfmSettings::saveSettings()
{
    fModel.setPort(fUi->sbPort->value());
    fModel.setUseIpv6(fUi->cbUseIPv6->isChecked());
    fModel.setPasswordKind(fUi->gbAuthKindSinglePassword->isChecked());
}

// hasPassword counts a password set or removed here but not yet saved, so the buttons show what OK
// would store.
void TfmSettings::updateUi()
{
    const bool hasPassword = fModel.hasPassword();
    fUi->pbCreateSinglePassword->setVisible(!hasPassword);
    fUi->pbChangeSinglePassword->setVisible(hasPassword);
    fUi->pbRemoveSinglePassword->setVisible(hasPassword);
}

void TfmSettings::updateDashboard()
{
    fUi->lbDBCompName->setText(QHostInfo::localHostName());
    fUi->lbDBAddress->setText(TSettingsModel::addressesText(QNetworkInterface::allAddresses()));
    fUi->lbDBPort->setText(TSettingsModel::portText(fModel.loadedPort()));
}

// Until the first status reply arrives, the model returns an empty dashboard, which blanks every
// row.
void TfmSettings::updateInternetIdStatus()
{
    const TInternetIdDashboard rows = fModel.dashboard();
    fUi->lbDBIDStatus->setText(rows.status);
    fUi->lbDBIDInternetId->setText(rows.internetId);
    fUi->lbDBIDServer->setText(rows.server);
    fUi->lbDBIDPort->setText(rows.port);
    fUi->lbDBIDPin->setText(rows.pin);
}

// OK stays disabled while a save may still be pending, so a second press cannot start another;
// Saved closes the dialog, Failed enables OK again and warns, Waiting leaves OK disabled until
// saveFinished arrives.
void TfmSettings::on_buttonBox_accepted()
{
    saveSettings();
    QPushButton* ok = fUi->buttonBox->button(QDialogButtonBox::Ok);
    ok->setEnabled(false);
    switch (fModel.accept()) {
    case TSettingsModel::Saved:
        accept();
        break;
    case TSettingsModel::Failed:
        ok->setEnabled(true);
        reportSaveFailure();
        break;
    case TSettingsModel::Waiting:
        break;
    }
}

// The outcome of a save that accept left waiting: success closes the dialog, failure enables OK
// again and warns, just as a direct failure does.
void TfmSettings::saveFinished(bool aOk)
{
    if (aOk) {
        accept();
        return;
    }
    fUi->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true);
    reportSaveFailure();
}

void TfmSettings::reportSaveFailure()
{
    QMessageBox::warning(this, tr("Error"),
                         tr("The settings could not be saved to \"%1\".").arg(QDir::toNativeSeparators(fModel.fileName())),
                         QMessageBox::Ok);
}

void TfmSettings::on_buttonBox_rejected()
{
    reject();
}

void TfmSettings::on_gbAuthKindSinglePassword_toggled(bool)
{
    updateUi();
}

// The model takes the password only when the dialog was accepted, and the buttons follow at once.
void TfmSettings::askForPassword()
{
    TfmSetPassword dialog;
    if (dialog.exec() == QDialog::Accepted) {
        fModel.setPassword(dialog.password());
        updateUi();
    }
}

void TfmSettings::on_pbCreateSinglePassword_clicked()
{
    askForPassword();
}

void TfmSettings::on_pbChangeSinglePassword_clicked()
{
    if (QMessageBox::question(this, tr("Question"), tr("Are you sure you want to change the password?"),
                              QMessageBox::Yes | QMessageBox::No)
        == QMessageBox::Yes)
        askForPassword();
}

void TfmSettings::on_pbRemoveSinglePassword_clicked()
{
    // There is nothing to remove, so the question is not asked.
    if (!fModel.hasPassword())
        return;
    if (QMessageBox::question(this, tr("Question"), tr("Are you sure you want to remove the password?"),
                              QMessageBox::Yes | QMessageBox::No)
        != QMessageBox::Yes)
        return;
    fModel.removePassword();
    updateUi();
}

void TfmSettings::on_pbPortReset_clicked()
{
    // Only the spin box changes; the model takes the port when OK calls saveSettings.
    fUi->sbPort->setValue(TSettingsModel::DefaultPort);
}

void TfmSettings::on_lbVersion_linkActivated(QString)
{
    TAboutForm about(this);
    about.exec();
}

void TfmSettings::on_pbDBIDConfigure_clicked()
{
    TfmInternetId window(this);
    window.exec();
}
