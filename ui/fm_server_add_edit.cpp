// The server editor: the fields of one Internet-ID server entry, stored only when all of them can be used.
#include "fm_server_add_edit.h"
#include "ui_fm_server_add_edit.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

namespace {
const char* const gContext = "TfmServerAddEdit";
// message() indexes this array by the verdict's value, so the entries must stay in TVerdict's
// order. QT_TRANSLATE_NOOP only marks the texts for extraction; they are translated when message()
// looks them up.
const char* const gMessages[] = {
    "",
    QT_TRANSLATE_NOOP("TfmServerAddEdit", "Enter a name for the server."),
    QT_TRANSLATE_NOOP("TfmServerAddEdit", "Enter the address of the server."),
    QT_TRANSLATE_NOOP("TfmServerAddEdit", "The server address cannot contain spaces."),
    QT_TRANSLATE_NOOP("TfmServerAddEdit", "The port must be a number from 1 to 65535."),
};

bool hasWhiteSpace(const QString& aText)
{
    // Any Unicode space counts, so a tab or a non-breaking space is rejected as well.
    for (const QChar c : aText) {
        if (c.isSpace())
            return true;
    }
    return false;
}

// A window title hides "[*]" as the modified mark unless it is doubled.
QString literalTitle(QString aTitle)
{
    // For example, "a[*]b" becomes "a[*][*]b", which the title shows as "a[*]b". This matters
    // because the edit title contains the server's stored name.
    return aTitle.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
}
} // namespace

TServerEditModel::TServerEditModel(THostOptInternetIdServerEntity* aServer)
    : fIsNew(aServer == nullptr)
{
    // A copy made through the record's document, so the edited entry keeps its id.
    if (aServer)
        fServer.assign(*aServer);
}

QString TServerEditModel::title() const
{
    if (fIsNew)
        return QCoreApplication::translate("TfmServerAddEdit", "New server");
    return QCoreApplication::translate("TfmServerAddEdit", "Edit server: %1").arg(fServer.host_name);
}

TServerEntryFields TServerEditModel::fields() const
{
    TServerEntryFields fields;
    fields.name = fServer.host_name;
    fields.address = fServer.host_address;
    // The port is handed out as text so that stored values and typed values pass the same checks.
    fields.portText = QString::number(fServer.port);
    fields.useIpv6 = fServer.use_ipv6;
    fields.usePin = fServer.use_pin;
    fields.pin = fServer.pin;
    return fields;
}

bool TServerEditModel::canAccept(const QString& aName)
{
    // A name of only spaces is refused. The OK button and check() use this same rule.
    return !aName.trimmed().isEmpty();
}

bool TServerEditModel::isUsablePort(const QString& aText)
{
    const QString text = aText.trimmed();
    // The five-character cap stops long input before toInt. For example, "99999" passes the digit
    // loop but is refused as above MaxPort, and "000080" is refused for its length.
    if (text.isEmpty() || text.size() > 5)
        return false;
    for (const QChar c : text) {
        // Only ASCII digits pass. This also refuses "+80" and "8 0", which a bare toInt might read
        // or partly read.
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    const int port = text.toInt();
    return port >= MinPort && port <= MaxPort;
}

TServerEditModel::TVerdict TServerEditModel::check(const TServerEntryFields& aFields)
{
    // Checks run in this order and stop at the first failure. For example, a missing name together
    // with a bad port reports only NoName.
    if (!canAccept(aFields.name))
        return NoName;
    const QString address = aFields.address.trimmed();
    if (address.isEmpty())
        return NoAddress;
    // The address is trimmed, so only inner spaces reach this check.
    if (hasWhiteSpace(address))
        return AddressHasSpaces;
    if (!isUsablePort(aFields.portText))
        return BadPort;
    return Accepted;
}

QString TServerEditModel::message(TVerdict aVerdict)
{
    if (aVerdict == Accepted)
        return QString();
    return QCoreApplication::translate(gContext, gMessages[aVerdict]);
}

TServerEditModel::TVerdict TServerEditModel::store(const TServerEntryFields& aFields)
{
    // If any check fails, fServer stays exactly as it was.
    const TVerdict verdict = check(aFields);
    if (verdict != Accepted)
        return verdict;
    // The name is stored as typed, while the address and the port text are trimmed.
    fServer.host_name = aFields.name;
    fServer.host_address = aFields.address.trimmed();
    // This conversion cannot fail, because check() has already accepted the trimmed text.
    fServer.port = aFields.portText.trimmed().toInt();
    fServer.use_ipv6 = aFields.useIpv6;
    fServer.use_pin = aFields.usePin;
    fServer.pin = aFields.pin;
    return Accepted;
}

TfmServerAddEdit::TfmServerAddEdit(THostOptInternetIdServerEntity* aServer, QWidget* aParent)
    : QDialog(aParent)
    , fModel(aServer)
    , fUi(new Ui::TfmServerAddEdit)
{
    fUi->setupUi(this);
    setWindowTitle(literalTitle(fModel.title()));
    load();
}

TfmServerAddEdit::~TfmServerAddEdit() = default;

void TfmServerAddEdit::load()
{
    const TServerEntryFields fields = fModel.fields();
    fUi->leName->setText(fields.name);
    fUi->leAddress->setText(fields.address);
    // A stored port outside 1 to 65535 would otherwise be clamped by the spin box and saved
    // silently.
    if (TServerEditModel::isUsablePort(fields.portText))
        fUi->sbPort->setValue(fields.portText.toInt());
    else
        fUi->sbPort->clear(); // a stored port the box cannot hold shows as no port, never as a clamped one
    fUi->cbUseIPv6->setChecked(fields.useIpv6);
    fUi->gbUsePin->setChecked(fields.usePin);
    fUi->lePinCode->setText(fields.pin);
    // This clears the typed mark that nameFollowsAddress consults, so a freshly loaded entry
    // starts untyped.
    fModel.setNameTyped(false);
    updateUi();
}

TServerEntryFields TfmServerAddEdit::fieldsShown() const
{
    TServerEntryFields fields;
    fields.name = fUi->leName->text();
    fields.address = fUi->leAddress->text();
    // cleanText drops any prefix or suffix. A cleared box gives empty text, which check() reports
    // as BadPort.
    fields.portText = fUi->sbPort->cleanText();
    fields.useIpv6 = fUi->cbUseIPv6->isChecked();
    fields.usePin = fUi->gbUsePin->isChecked();
    fields.pin = fUi->lePinCode->text();
    return fields;
}

TServerEditModel::TVerdict TfmServerAddEdit::save()
{
    return fModel.store(fieldsShown());
}

void TfmServerAddEdit::updateUi()
{
    // Only the name decides the OK button. The other fields are checked when OK is pressed.
    fUi->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(TServerEditModel::canAccept(fUi->leName->text()));
}

void TfmServerAddEdit::on_leAddress_textEdited(QString aText)
{
    // textEdited fires only on user edits. Setting the name here therefore does not fire
    // on_leName_textEdited, and the name keeps following the address.
    if (fModel.nameFollowsAddress())
        fUi->leName->setText(aText);
    updateUi();
}

void TfmServerAddEdit::on_leName_textEdited(QString aText)
{
    Q_UNUSED(aText);
    // Any edit by the user in the name field stops the name from following the address.
    fModel.setNameTyped(true);
    updateUi();
}

void TfmServerAddEdit::on_pbReset_clicked()
{
    fUi->sbPort->setValue(THostOptInternetIdServerEntity::DefaultPort);
}

void TfmServerAddEdit::on_buttonBox_accepted()
{
    // On failure the dialog stays open and shows the message of the first failed check. accept()
    // runs only after the fields are stored.
    const TServerEditModel::TVerdict verdict = save();
    if (verdict != TServerEditModel::Accepted) {
        QMessageBox::warning(this, tr("Error"), TServerEditModel::message(verdict), QMessageBox::Ok);
        return;
    }
    accept();
}

void TfmServerAddEdit::on_buttonBox_rejected()
{
    // Cancel leaves the copy in fServer as it was last stored or loaded.
    reject();
}
