// The dialog that takes a new machine password, typed twice, and the rule the password must pass.
#pragma once

#include <QDialog>
#include <QString>

#include <memory>

namespace Ui {
class TfmSetPassword;
}

// The rule for a new password, apart from any window: both entries agree, then it is long and varied enough.
class TNewPasswordRule
{
public:
    // In the order the checks run; the first that fails decides.
    enum TVerdict { Accepted, Mismatch, Empty, TooShort, NotSecure };

    static constexpr int MinLength = 4;

    // aFirst and aSecond as typed: nothing is trimmed, letter case counts, length in UTF-16 code units.
    static TVerdict check(const QString& aFirst, const QString& aSecond);
    // The warning that tells the user what is wrong; empty for Accepted.
    static QString message(TVerdict aVerdict);
};

class TfmSetPassword : public QDialog
{
    Q_OBJECT
public:
    explicit TfmSetPassword(QWidget* aParent = nullptr);
    ~TfmSetPassword() override;

    // Empty until OK succeeded; then the password as typed.
    QString password() const { return fPassword; }

private slots:
    void on_buttonBox_accepted();
    void on_buttonBox_rejected();

private:
    QString fPassword;
    std::unique_ptr<Ui::TfmSetPassword> fUi;
};
