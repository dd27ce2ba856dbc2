// The list of Internet-ID servers: the default server first, then the user's own entries to add, edit, remove and
// choose from.
#pragma once

#include "host_opt.h"

#include <QCloseEvent>
#include <QList>
#include <QMainWindow>
#include <QString>

#include <memory>

class QTreeWidgetItem;

namespace Ui {
class TfmServerList;
}

// The list's state apart from any window: a copy of the Internet-ID settings, the rows with the current one, and
// what OK and Cancel leave behind.
class TServerListModel
{
public:
    struct TRow
    {
        QString name;
        QString address;
        QString id;
        // The entry the row shows; null on the default row.
        THostOptInternetIdServerEntity* entry = nullptr;
    };

    // Edits a copy of aSettings; the given settings are never changed.
    explicit TServerListModel(THostOptInternetId& aSettings);

    THostOptInternetId& settings() { return fSettings; }
    const THostOptInternetIdServerEntity& defaultEntry() const { return fDefaultEntry; }

    // Rebuilds the rows, the default row first, and picks the current row.
    void syncList();
    const QList<TRow>& rows() const { return fRows; }
    // -1 while no row is current.
    int currentRow() const { return fCurrentRow; }

    // What the user did in the list.
    void setCurrentRow(int aRow);
    void selectionChanged(bool aAnySelected);
    // The selection as the list shows it after a rebuild, which is no change by the user.
    void setSelected(bool aAnySelected) { fAnySelected = aAnySelected; }

    // The entry of the current row; null on the default row and when no row is current.
    THostOptInternetIdServerEntity* currentServer() const;
    bool canEditOrRemove() const;

    // The new entry becomes the current row at the next rebuild.
    void addServer(THostOptInternetIdServerEntity& aServer);
    void updateServer(THostOptInternetIdServerEntity* aEntry, THostOptInternetIdServerEntity& aServer);
    void removeServer(THostOptInternetIdServerEntity* aEntry);

    // OK: the current row's entry becomes the selected server, the default row selects none.
    void accept();
    void reject() { fModalResult = 0; }
    int modalResult() const { return fModalResult; }
    bool isModified() const { return fModified; }
    void clearModified() { fModified = false; }

private:
    THostOptInternetId fSettings;
    THostOptInternetIdServerEntity fDefaultEntry;
    QString fSelectId;
    int fModalResult = 0;
    bool fModified = false;
    QList<TRow> fRows;
    int fCurrentRow = -1;
    bool fAnySelected = false;
};

class TfmServerList : public QMainWindow
{
    Q_OBJECT
public:
    // The item data role under which each row keeps its entry's id.
    static constexpr int IdRole = Qt::UserRole + 10;

    TfmServerList(THostOptInternetId& aSettings, QWidget* aParent = nullptr);
    ~TfmServerList() override;

    // Shows the list application-modal and returns at once; onCloseForm tells the outcome.
    void showModal();

    // The edited settings, and whether OK (1) or Cancel (0) closed the list and anything was changed.
    THostOptInternetId& settings() { return fModel.settings(); }
    int modalResult() const { return fModel.modalResult(); }
    bool isModified() const { return fModel.isModified(); }

    void syncList();
    void updateUi();
    THostOptInternetIdServerEntity* getCurrentServer() const { return fModel.currentServer(); }

signals:
    void onCloseForm(TfmServerList& aForm);

protected:
    // Tells the caller, then lets the window go.
    void closeEvent(QCloseEvent* aEvent) override;

private slots:
    void on_twServers_currentItemChanged(QTreeWidgetItem* aCurrent, QTreeWidgetItem* aPrevious);
    void on_twServers_itemSelectionChanged();
    void on_twServers_itemActivated(QTreeWidgetItem* aItem, int aColumn);
    void on_actAddServer_triggered();
    void on_actEditServer_triggered();
    void on_actRemoveServer_triggered();
    void on_buttonBox_accepted();
    void on_buttonBox_rejected();

private:
    TServerListModel fModel;
    std::unique_ptr<Ui::TfmServerList> fUi;
};
