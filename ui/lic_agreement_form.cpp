// The licence-agreement viewer: the compiled-in text, shown as plain text and never edited.
#include "lic_agreement_form.h"
#include "ui_lic_agreement_form.h"

#include "global_const.h"

#include <QFile>
#include <QTextStream>

TLicAgreement::TLicAgreement(QWidget* aParent)
    : QDialog(aParent)
    , fUi(new Ui::TLicAgreement)
{
    fUi->setupUi(this);
    fUi->plainTextEdit->setPlainText(readText(GlobalConst::EulaResPath));
}

TLicAgreement::~TLicAgreement() = default;

QString TLicAgreement::readText(const QString& aPath)
{
    QFile file(aPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QTextStream stream(&file);
    // A byte-order mark still decides; without one the text is UTF-8 whatever the locale says.
    stream.setCodec("UTF-8");
    return stream.readAll();
}
