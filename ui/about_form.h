// The about box: product picture, version, feedback and rights, and the way to the licence agreement.
#pragma once

#include <QDialog>
#include <QString>

#include <memory>

namespace Ui {
class TAboutForm;
}

// What the about box says, apart from any window.
class TAboutTexts
{
public:
    // " [beta N]", appended to the version line and the window title.
    static QString betaSuffix();
    // "Version: <text version> (<build>)" and the beta suffix, as plain text.
    static QString versionLine();
    // The version line as one link that looks like plain black text.
    static QString versionLink();
    // The product's web site as one link that shows the site's name; aStyle is the link's own style, if any.
    static QString siteLink(const QString& aStyle = QString());
    // "Web site: " and the site's link.
    static QString feedbackLine();
    // The OpenSSL versions: the one Qt was built against, the one Qt uses, the one the crypto library reports.
    static QString librariesText();
};

class TAboutForm : public QDialog
{
    Q_OBJECT
public:
    explicit TAboutForm(QWidget* aParent = nullptr);
    ~TAboutForm() override;

private slots:
    void on_lbVersion_linkActivated(QString aLink);
    void on_pbLicAgreement_clicked();

private:
    std::unique_ptr<Ui::TAboutForm> fUi;
};
