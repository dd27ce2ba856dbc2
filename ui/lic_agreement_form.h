// The read-only viewer of the licence-agreement text compiled into the program.
#pragma once

#include <QDialog>
#include <QString>

#include <memory>

namespace Ui {
class TLicAgreement;
}

class TLicAgreement : public QDialog
{
    Q_OBJECT
public:
    explicit TLicAgreement(QWidget* aParent = nullptr);
    ~TLicAgreement() override;

    // The whole text of a UTF-8 file, a leading byte-order mark dropped and line ends made line feeds;
    // empty when the file does not open.
    static QString readText(const QString& aPath);

private:
    std::unique_ptr<Ui::TLicAgreement> fUi;
};
