// The dialog that edits one Internet-ID server entry, and the rules the entry's fields must pass.
#pragma once

#include "host_opt.h"

#include <QDialog>
#include <QString>

#include <memory>

namespace Ui {
class TfmServerAddEdit;
}

// The fields of an entry as the dialog shows them; the port as its text, so that a field that holds no usable
// number can be told apart from a number.
struct TServerEntryFields
{
    QString name;
    QString address;
    QString portText;
    bool useIpv6 = false;
    bool usePin = false;
    QString pin;
};

// The entry being edited and what the editor may store in it, apart from any window.
class TServerEditModel
{
public:
    // In the order the checks run; the first that fails decides.
    enum TVerdict { Accepted, NoName, NoAddress, AddressHasSpaces, BadPort };

    static constexpr int MinPort = 1;
    static constexpr int MaxPort = 65535;

    // A copy of aServer to edit, or a fresh entry when there is none.
    explicit TServerEditModel(THostOptInternetIdServerEntity* aServer);

    THostOptInternetIdServerEntity& server() { return fServer; }
    bool isNew() const { return fIsNew; }
    // "New server", or "Edit server: " and the entry's name as it was given.
    QString title() const;
    TServerEntryFields fields() const;

    // OK may be pressed only with a name that holds more than white space.
    static bool canAccept(const QString& aName);
    // Decimal digits only, surrounding spaces aside, from MinPort to MaxPort.
    static bool isUsablePort(const QString& aText);
    static TVerdict check(const TServerEntryFields& aFields);
    static QString message(TVerdict aVerdict);
    // Checks aFields and only then writes them into the entry (the address without surrounding spaces).
    TVerdict store(const TServerEntryFields& aFields);

    // While the user has not typed into the name since it was last set, the name follows the address.
    bool nameFollowsAddress() const { return !fNameTyped; }
    void setNameTyped(bool aTyped) { fNameTyped = aTyped; }

private:
    THostOptInternetIdServerEntity fServer;
    bool fIsNew;
    bool fNameTyped = false;
};

class TfmServerAddEdit : public QDialog
{
    Q_OBJECT
public:
    // With an entry the dialog edits a copy of it; without one it makes a new entry.
    TfmServerAddEdit(THostOptInternetIdServerEntity* aServer, QWidget* aParent = nullptr);
    ~TfmServerAddEdit() override;

    // The edited entry; holds the fields only after the dialog was accepted.
    THostOptInternetIdServerEntity& server() { return fModel.server(); }
    bool isNew() const { return fModel.isNew(); }

    void load();
    // Any verdict but Accepted leaves the entry unchanged.
    TServerEditModel::TVerdict save();
    void updateUi();

private slots:
    void on_leAddress_textEdited(QString aText);
    void on_leName_textEdited(QString aText);
    void on_pbReset_clicked();
    void on_buttonBox_accepted();
    void on_buttonBox_rejected();

private:
    TServerEntryFields fieldsShown() const;

    TServerEditModel fModel;
    std::unique_ptr<Ui::TfmServerAddEdit> fUi;
};
