// The server list window and its model: every change works on a copy of the settings, reported when it closes.
#include "fm_server_list.h"
#include "ui_fm_server_list.h"

#include "fm_server_add_edit.h"

#include <QCoreApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QTreeWidgetItem>

TServerListModel::TServerListModel(THostOptInternetId& aSettings)
{
    fSettings.assign(aSettings);
    fDefaultEntry.isDefaultServer = true;
    fSelectId = fSettings.selected_server_id;
}

void TServerListModel::syncList()
{
    QString keepId;
    if (fCurrentRow >= 0 && fCurrentRow < fRows.size())
        keepId = fRows.at(fCurrentRow).id;
    if (!fSelectId.isEmpty()) {
        keepId = fSelectId;
        fSelectId.clear();
    }

    fRows.clear();
    fRows.append({QCoreApplication::translate("TfmServerList", "Default server"),
                  QCoreApplication::translate("TfmServerList", "default"), fDefaultEntry.id, nullptr});
    int remembered = -1;
    for (THostOptInternetIdServerEntity* entry : qAsConst(fSettings.server_list)) {
        fRows.append({entry->host_name, entry->host_address + QLatin1Char(':') + QString::number(entry->port),
                      entry->id, entry});
        // An entry without an id matches an empty id to keep; a later match replaces an earlier one.
        if (entry->id == keepId || (keepId.isEmpty() && entry->isDefaultServer))
            remembered = fRows.size() - 1;
    }
    fCurrentRow = remembered >= 0 ? remembered : 0;
}

void TServerListModel::setCurrentRow(int aRow)
{
    fCurrentRow = aRow >= 0 && aRow < fRows.size() ? aRow : -1;
}

void TServerListModel::selectionChanged(bool aAnySelected)
{
    fAnySelected = aAnySelected;
    fModified = true;
}

THostOptInternetIdServerEntity* TServerListModel::currentServer() const
{
    if (fCurrentRow < 0 || fCurrentRow >= fRows.size())
        return nullptr;
    // Each row knows its own entry, so of two entries that share an id the one on the row is meant.
    return fRows.at(fCurrentRow).entry;
}

bool TServerListModel::canEditOrRemove() const
{
    const THostOptInternetIdServerEntity* entry = currentServer();
    return fAnySelected && entry && !entry->isDefaultServer && entry->id != fDefaultEntry.id;
}

void TServerListModel::addServer(THostOptInternetIdServerEntity& aServer)
{
    auto* entry = new THostOptInternetIdServerEntity();
    entry->assign(aServer);
    fSettings.server_list.append(entry);
    fSelectId = entry->id;
    fModified = true;
    syncList();
}

void TServerListModel::updateServer(THostOptInternetIdServerEntity* aEntry, THostOptInternetIdServerEntity& aServer)
{
    if (!aEntry || !fSettings.server_list.contains(aEntry))
        return;
    aEntry->assign(aServer);
    fModified = true;
    syncList();
}

void TServerListModel::removeServer(THostOptInternetIdServerEntity* aEntry)
{
    if (!aEntry || aEntry->isDefaultServer || !fSettings.server_list.removeOne(aEntry))
        return;
    fModified = true;
    // The rows still point at the entry until the rebuild below.
    for (TRow& row : fRows) {
        if (row.entry == aEntry)
            row.entry = nullptr;
    }
    delete aEntry;
    syncList();
}

void TServerListModel::accept()
{
    const THostOptInternetIdServerEntity* entry = currentServer();
    fSettings.selected_server_id = entry && !entry->isDefaultServer ? entry->id : QString();
    fModalResult = 1;
}

TfmServerList::TfmServerList(THostOptInternetId& aSettings, QWidget* aParent)
    : QMainWindow(aParent)
    , fModel(aSettings)
    , fUi(new Ui::TfmServerList)
{
    fUi->setupUi(this);
    // The form's column width reaches only the columns made after it is set, and the tree is born with its first
    // column: that one is given it here. The last one stretches over the room that is left, which is narrower than
    // the form's width; it never stretches below its own width, so it starts at the least width.
    QHeaderView* header = fUi->twServers->header();
    const int last = header->count() - 1;
    for (int column = 0; column < last; ++column)
        header->resizeSection(column, header->defaultSectionSize());
    header->resizeSection(last, header->minimumSectionSize());
    setWindowFlag(Qt::WindowMinimizeButtonHint, false);
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    syncList();
    fModel.clearModified();
}

TfmServerList::~TfmServerList() = default;

void TfmServerList::showModal()
{
    setWindowModality(Qt::ApplicationModal);
    setWindowFlag(Qt::WindowMinimizeButtonHint, false);
    show();
}

void TfmServerList::syncList()
{
    fModel.syncList();
    {
        // Filling the tree is no choice of the user's.
        const QSignalBlocker blocker(fUi->twServers);
        fUi->twServers->clear();
        for (const TServerListModel::TRow& row : fModel.rows()) {
            auto* item = new QTreeWidgetItem(QStringList{row.name, row.address});
            item->setData(0, IdRole, row.id);
            item->setFlags(item->flags() & ~Qt::ItemIsEditable);
            fUi->twServers->addTopLevelItem(item);
        }
        fUi->twServers->setCurrentItem(fUi->twServers->topLevelItem(fModel.currentRow()));
    }
    fModel.setSelected(!fUi->twServers->selectedItems().isEmpty());
    updateUi();
}

void TfmServerList::updateUi()
{
    const bool enabled = fModel.canEditOrRemove();
    fUi->actEditServer->setEnabled(enabled);
    fUi->actRemoveServer->setEnabled(enabled);
}

void TfmServerList::closeEvent(QCloseEvent* aEvent)
{
    emit onCloseForm(*this);
    deleteLater();
    QMainWindow::closeEvent(aEvent);
}

void TfmServerList::on_twServers_currentItemChanged(QTreeWidgetItem* aCurrent, QTreeWidgetItem* aPrevious)
{
    Q_UNUSED(aPrevious);
    fModel.setCurrentRow(aCurrent ? fUi->twServers->indexOfTopLevelItem(aCurrent) : -1);
    updateUi();
}

void TfmServerList::on_twServers_itemSelectionChanged()
{
    fModel.selectionChanged(!fUi->twServers->selectedItems().isEmpty());
    updateUi();
}

void TfmServerList::on_twServers_itemActivated(QTreeWidgetItem* aItem, int aColumn)
{
    Q_UNUSED(aItem);
    Q_UNUSED(aColumn);
    fUi->actEditServer->trigger();
}

void TfmServerList::on_actAddServer_triggered()
{
    TfmServerAddEdit editor(nullptr, this);
    if (editor.exec() != QDialog::Accepted)
        return;
    fModel.addServer(editor.server());
    syncList();
}

void TfmServerList::on_actEditServer_triggered()
{
    THostOptInternetIdServerEntity* entry = fModel.currentServer();
    if (!entry || entry->isDefaultServer)
        return;
    TfmServerAddEdit editor(entry, this);
    if (editor.exec() != QDialog::Accepted)
        return;
    fModel.updateServer(entry, editor.server());
    syncList();
}

void TfmServerList::on_actRemoveServer_triggered()
{
    THostOptInternetIdServerEntity* entry = fModel.currentServer();
    if (!entry || entry->isDefaultServer)
        return;
    QMessageBox question(QMessageBox::Question, tr("Attention"),
                         tr("Are you sure you want to remove \"%1\" from the list?").arg(entry->host_name),
                         QMessageBox::Yes | QMessageBox::No, this);
    question.setDefaultButton(QMessageBox::No);
    // The name is the user's own text, shown as typed.
    question.setTextFormat(Qt::PlainText);
    if (question.exec() != QMessageBox::Yes)
        return;
    fModel.removeServer(entry);
    syncList();
}

void TfmServerList::on_buttonBox_accepted()
{
    fModel.accept();
    close();
}

void TfmServerList::on_buttonBox_rejected()
{
    fModel.reject();
    close();
}
