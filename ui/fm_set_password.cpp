// The new-password dialog: OK closes it only for a password that both fields agree on and that passes the rule.
#include "fm_set_password.h"
#include "ui_fm_set_password.h"

#include "common_utils.h"

#include <QCoreApplication>
#include <QMessageBox>

namespace {
// The warnings belong to the dialog's translation context.
const char* const gContext = "TfmSetPassword";
const char* const gMessages[] = {
    "",
    QT_TRANSLATE_NOOP("TfmSetPassword", "Passwords do not match."),
    QT_TRANSLATE_NOOP("TfmSetPassword", "Empty password is not allowed."),
    QT_TRANSLATE_NOOP("TfmSetPassword", "Password must be at least 4 characters long."),
    QT_TRANSLATE_NOOP("TfmSetPassword",
                      "Password cannot consist of the same symbol (e.g. \"1111\") or a simple sequence (e.g. \"1234\")."),
};
} // namespace

TNewPasswordRule::TVerdict TNewPasswordRule::check(const QString& aFirst, const QString& aSecond)
{
    if (aFirst != aSecond)
        return Mismatch;
    if (aSecond.isEmpty())
        return Empty;
    if (aSecond.size() < MinLength)
        return TooShort;
    if (!TCommonUtils::isPasswordSecure(aSecond))
        return NotSecure;
    return Accepted;
}

QString TNewPasswordRule::message(TVerdict aVerdict)
{
    if (aVerdict == Accepted)
        return QString();
    return QCoreApplication::translate(gContext, gMessages[aVerdict]);
}

TfmSetPassword::TfmSetPassword(QWidget* aParent)
    : QDialog(aParent)
    , fUi(new Ui::TfmSetPassword)
{
    fUi->setupUi(this);
}

TfmSetPassword::~TfmSetPassword() = default;

void TfmSetPassword::on_buttonBox_accepted()
{
    // The first field is lePass2, the second lePass1; the second one's text is the password.
    const TNewPasswordRule::TVerdict verdict = TNewPasswordRule::check(fUi->lePass2->text(), fUi->lePass1->text());
    if (verdict != TNewPasswordRule::Accepted) {
        QMessageBox::warning(this, tr("Error"), TNewPasswordRule::message(verdict), QMessageBox::Ok);
        return;
    }
    fPassword = fUi->lePass1->text();
    accept();
}

void TfmSetPassword::on_buttonBox_rejected()
{
    reject();
}
