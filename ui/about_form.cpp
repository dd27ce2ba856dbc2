// The about box; its version line opens the library versions, its button the licence agreement.
#include "about_form.h"
#include "ui_about_form.h"

#include "global_const.h"
#include "lic_agreement_form.h"
#include "my_xml_base.h"
#include "version.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QSslSocket>
#include <QUrl>

#include <openssl/crypto.h>

QString TAboutTexts::betaSuffix()
{
    // The suffix is added for any beta number, including zero, and the same text ends both the
    // version line and the window title.
    return QStringLiteral(" [beta %1]").arg(TVersion::BetaVersion);
}

QString TAboutTexts::versionLine()
{
    // Only the "Version: " label is translated. The version text, the build number in brackets and
    // the beta suffix are appended unchanged.
    return QCoreApplication::translate("TAboutForm", "Version: ") + GlobalConst::VersionText
        + QStringLiteral(" (%1)").arg(TMyXmlBase::BuildNumber) + betaSuffix();
}

QString TAboutTexts::versionLink()
{
    // The href "#" leads nowhere. The click matters only because the label's linkActivated signal
    // opens the libraries box, and the inline style hides the usual link colour and underline.
    return QStringLiteral("<a href=\"#\" style=\"color: black; text-decoration: none;\">") + versionLine()
        + QStringLiteral("</a>");
}

QString TAboutTexts::siteLink(const QString& aStyle)
{
    // The style is HTML-escaped so that a quote in it cannot end the attribute. An empty style
    // adds no attribute at all.
    const QString style = aStyle.isEmpty() ? QString() : QStringLiteral(" style=\"%1\"").arg(aStyle.toHtmlEscaped());
    // The full site address becomes the href and only its host part, taken through QUrl, is the
    // visible text. Both are escaped because they go into rich text.
    return QStringLiteral("<a href=\"%1\"%2>%3</a>")
        .arg(GlobalConst::ProductSite.toHtmlEscaped(), style, QUrl(GlobalConst::ProductSite).host().toHtmlEscaped());
}

QString TAboutTexts::feedbackLine()
{
    return QCoreApplication::translate("TAboutForm", "Web site: ") + siteLink();
}

QString TAboutTexts::librariesText()
{
    return QStringLiteral("Qt OpenSSL build version: ") + QSslSocket::sslLibraryBuildVersionString()
        + QStringLiteral("\nQt OpenSSL version: ") + QSslSocket::sslLibraryVersionString()
        + QStringLiteral("\nExternal OpenSSL version: ") + QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION))
        + QStringLiteral("\n");
}

TAboutForm::TAboutForm(QWidget* aParent)
    : QDialog(aParent)
    , fUi(new Ui::TAboutForm)
{
    fUi->setupUi(this);
    fUi->lbVersion->setText(TAboutTexts::versionLink());
    fUi->lbFeedback->setText(TAboutTexts::feedbackLine());
    // This appends to the title that setupUi set from the form, so it must come after setupUi.
    setWindowTitle(windowTitle() + TAboutTexts::betaSuffix());
}

TAboutForm::~TAboutForm() = default;

void TAboutForm::on_lbVersion_linkActivated(QString aLink)
{
    Q_UNUSED(aLink);
    QMessageBox box(QMessageBox::Information, tr("Libraries"), TAboutTexts::librariesText(), QMessageBox::Ok, this);
    // Plain text keeps the version strings from being read as markup, and the newlines between
    // them show as line breaks.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void TAboutForm::on_pbLicAgreement_clicked()
{
    TLicAgreement agreement(this);
    agreement.exec();
}
