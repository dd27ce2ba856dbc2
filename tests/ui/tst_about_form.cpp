// The about box and the licence-agreement viewer: texts, the library versions and the agreement, through real X
// input under Xvfb.
#include <QtTest>

#include <QFontMetrics>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QTextDocumentFragment>

#include <openssl/crypto.h>

#include <algorithm>

#include "about_form.h"
#include "global_const.h"
#include "lic_agreement_form.h"
#include "window_support.h"

using qovtest::TMessageBoxAnswer;
using qovtest::TModalWatch;
using qovtest::TXInput;
using qovtest::kUiWaitMs;

namespace {

// The version line exactly as the about box shows it; texts() checks TAboutTexts against it, and
// versionLinkPoint searches for it on the label.
const QString kVersionLine = QStringLiteral("Version: 1.0.17.q (70250) [beta 17]");

// The text a reader of the agreement file should see: no byte-order mark, line feeds only.
QString expectedAgreement(const QString& aPath)
{
    QFile file(aPath);
    // An unopenable file yields a marker text rather than an empty one, so the comparison with the
    // viewer's text fails instead of matching an empty view.
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("<unreadable>");
    QByteArray bytes = file.readAll();
    // Only a mark at the very start is dropped, three bytes long.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    // Only CR LF pairs become LF, so "a\r\nb\r\n" becomes "a\nb\n" while a lone CR stays as it is.
    bytes.replace("\r\n", "\n");
    return QString::fromUtf8(bytes);
}

// A point on the link text of the right-aligned version label.
QPoint versionLinkPoint(QLabel* aLabel)
{
    // Called like the feedback line's lookup below, but with no text before the link and the whole
    // version line as the link.
    return qovtest::pointOnLabelText(aLabel, kVersionLine, QString(), kVersionLine);
}

// The text a label shows of its rich text.
QString shownText(QLabel* aLabel)
{
    // The label holds markup, so parsing it as HTML and taking the plain text gives the words on
    // screen, without tags such as a link's anchor.
    return QTextDocumentFragment::fromHtml(aLabel->text()).toPlainText();
}

// An agreement file as the viewer expects it: a UTF-8 byte-order mark, then UTF-8 text whose every line, the last
// included, ends in CR LF; empty when the file is not so.
QString agreementFormatFault(const QByteArray& aBytes)
{
    // The checks run in order (mark, line ends, final CR LF, UTF-8), and only the first fault
    // found is reported.
    if (!aBytes.startsWith("\xEF\xBB\xBF"))
        return QStringLiteral("no UTF-8 byte-order mark");
    for (int i = 0; i < aBytes.size(); ++i) {
        // The i + 1 bound keeps the read in range, so a CR as the very last byte counts as a bare
        // CR.
        const bool crlf = aBytes.at(i) == '\r' && i + 1 < aBytes.size() && aBytes.at(i + 1) == '\n';
        // Each CR must be followed by LF, and each LF must follow a CR; in "a\rb" the CR at byte 1
        // fails, and in "a\nb" the LF at byte 1 fails.
        if ((aBytes.at(i) == '\r' && !crlf) || (aBytes.at(i) == '\n' && (i == 0 || aBytes.at(i - 1) != '\r')))
            return QStringLiteral("a line end other than CR LF at byte %1").arg(i);
    }
    // The loop accepts a last line with no line end at all, so that case is caught here.
    if (!aBytes.endsWith("\r\n"))
        return QStringLiteral("the last line has no CR LF");
    QTextCodec::ConverterState state;
    // Decoding starts three bytes in, past the mark; invalidChars counts undecodable bytes and
    // remainingChars counts an unfinished sequence left at the end.
    QTextCodec::codecForName("UTF-8")->toUnicode(aBytes.constData() + 3, aBytes.size() - 3, &state);
    if (state.invalidChars != 0 || state.remainingChars != 0)
        return QStringLiteral("not UTF-8");
    return QString();
}

// The windows that run the about box, each with itself as parent.
enum TParentKind { NoParent, DialogParent, MainWindowParent };

} // namespace

// QtTest runs each private slot as a test function, and a slot ending in _data supplies the rows
// for the slot of the same name.
class TestAboutForm : public QObject
{
    Q_OBJECT
private slots:
    void texts();
    void showsTitleAndVersion_data();
    void showsTitleAndVersion();
    void versionLinkShowsLibraries();
    void agreementButtonShowsAgreement();
    void escapeClosesAboutBox();
    void agreementTextRead_data();
    void agreementTextRead();
    void agreementResources_data();
    void agreementResources();
    void feedbackLineOpensTheProductSite();
};

void TestAboutForm::texts()
{
    QCOMPARE(TAboutTexts::betaSuffix(), QStringLiteral(" [beta 17]"));
    QCOMPARE(TAboutTexts::versionLine(), kVersionLine);
    QCOMPARE(TAboutTexts::versionLink(),
             QStringLiteral("<a href=\"#\" style=\"color: black; text-decoration: none;\">") + kVersionLine
                 + QStringLiteral("</a>"));
    // Three lines, each ended by a line feed, with the versions the libraries report at run time.
    QCOMPARE(TAboutTexts::librariesText(),
             QStringLiteral("Qt OpenSSL build version: %1\nQt OpenSSL version: %2\nExternal OpenSSL version: %3\n")
                 .arg(QSslSocket::sslLibraryBuildVersionString(), QSslSocket::sslLibraryVersionString(),
                      QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION))));
}

void TestAboutForm::showsTitleAndVersion_data()
{
    QTest::addColumn<int>("parentKind");
    QTest::newRow("own window") << int(NoParent);
    QTest::newRow("over the settings dialog") << int(DialogParent);
    QTest::newRow("over another main window") << int(MainWindowParent);
}

void TestAboutForm::showsTitleAndVersion()
{
    QFETCH(int, parentKind);
    // For NoParent the pointer stays null, so the about box opens as its own top-level window.
    std::unique_ptr<QWidget> parent;
    if (parentKind == DialogParent)
        parent.reset(new QDialog);
    else if (parentKind == MainWindowParent)
        parent.reset(new QWidget);
    if (parent) {
        parent->resize(800, 600);
        // The parent must be shown and active before the modal box opens over it.
        QVERIFY(qovtest::showActive(parent.get()));
    }

    TAboutForm about(parent.get());
    QSignalSpy finished(&about, &QDialog::finished);
    // exec() blocks until the box closes, so the checks run from inside its event loop; a failing
    // check returns from this lambda only, and the Escape below is then never sent.
    TModalWatch watch(&TModalWatch::isA<TAboutForm>, [&](QWidget* aWindow) {
        QCOMPARE(aWindow, &about);
        QCOMPARE(about.windowTitle(), QStringLiteral("About QOV: Host [beta 17]"));
        QCOMPARE(about.size(), QSize(716, 422));
        auto* version = about.findChild<QLabel*>(QStringLiteral("lbVersion"));
        QVERIFY(version);
        QCOMPARE(version->text(), TAboutTexts::versionLink());
        QVERIFY(version->alignment() & Qt::AlignRight);
        QCOMPARE(about.findChild<QLabel*>(QStringLiteral("lbTitle"))->text(), QStringLiteral("<h1>QOV - Host</h1>"));
        auto* image = about.findChild<QLabel*>(QStringLiteral("lbImage"));
        QVERIFY(image);
        QCOMPARE(image->pixmap(Qt::ReturnByValue).size(), QSize(256, 256));
        // The picture stands left of the column that holds the texts and the button.
        auto* button = about.findChild<QPushButton*>(QStringLiteral("pbLicAgreement"));
        QVERIFY(button && button->width() >= 130);
        QCOMPARE(button->text(), QStringLiteral("License agreement..."));
        QVERIFY(image->geometry().right() < version->geometry().left());
        QVERIFY(version->geometry().bottom() < button->geometry().top());
        // The data tag goes into the file name, so each row keeps its own screenshot.
        qovtest::saveScreenshot(&about,
                                QStringLiteral("about_form-") + QString::fromUtf8(QTest::currentDataTag()));
        // Escape rejects a QDialog, which is why exec() must return Rejected.
        QVERIFY(TXInput::key(QStringLiteral("Escape")));
    });
    QCOMPARE(about.exec(), int(QDialog::Rejected));
    // Without this, a watch that never fired would go unnoticed, because the lambda's checks would
    // not have run.
    QVERIFY(watch.done());
    QVERIFY(!watch.forcedClose());
}

void TestAboutForm::versionLinkShowsLibraries()
{
    TAboutForm about;
    // The box is shown rather than exec'd, so the test body keeps running while it is open.
    QVERIFY(qovtest::showActive(&about));
    auto* version = about.findChild<QLabel*>(QStringLiteral("lbVersion"));
    {
        // The answerer is set up before the click, so it is in place when the box opens.
        TMessageBoxAnswer answer(QMessageBox::Ok, QStringLiteral("about_form-libraries"));
        QVERIFY(TXInput::click(version, versionLinkPoint(version)));
        QTRY_VERIFY_WITH_TIMEOUT(answer.answered(), kUiWaitMs);
        // Waiting until no modal widget remains makes sure the message box has closed before the
        // about box is examined.
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr, kUiWaitMs);
        QVERIFY(!answer.forcedClose());
        QCOMPARE(answer.seen().title, QStringLiteral("Libraries"));
        QCOMPARE(answer.seen().icon, QMessageBox::Information);
        QCOMPARE(answer.seen().buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(answer.seen().text, TAboutTexts::librariesText());
        QCOMPARE(answer.seen().textFormat, Qt::PlainText);
    }
    // Closing the box returns to the about box, which stays open.
    QVERIFY(about.isVisible());
    // The message box must not have finished the about box.
    QCOMPARE(about.result(), 0);
    // Activation is restored before the second click lands.
    QVERIFY(qovtest::showActive(&about));
    {
        // The link opens the box again on the next click.
        TMessageBoxAnswer again(QMessageBox::Ok, QStringLiteral("about_form-libraries-again"),
                                QStringLiteral("Return"));
        QVERIFY(TXInput::click(version, versionLinkPoint(version)));
        QTRY_VERIFY_WITH_TIMEOUT(again.answered(), kUiWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr, kUiWaitMs);
        QCOMPARE(again.seen().title, QStringLiteral("Libraries"));
    }
    QVERIFY(about.isVisible());
}

void TestAboutForm::agreementButtonShowsAgreement()
{
    TAboutForm about;
    QVERIFY(qovtest::showActive(&about));
    QString shown;
    QString title;
    QSize size;
    bool readOnly = false;
    QWidget* parent = nullptr;
    // The lambda only records values and presses Escape; the checks run after the viewer has
    // closed, where a failure stops the test itself.
    TModalWatch watch(&TModalWatch::isA<TLicAgreement>, [&](QWidget* aWindow) {
        auto* view = aWindow->findChild<QPlainTextEdit*>(QStringLiteral("plainTextEdit"));
        QVERIFY(view);
        shown = view->toPlainText();
        readOnly = view->isReadOnly();
        title = aWindow->windowTitle();
        size = aWindow->size();
        parent = aWindow->parentWidget();
        qovtest::saveScreenshot(aWindow, QStringLiteral("lic_agreement"));
        QVERIFY(TXInput::key(QStringLiteral("Escape")));
    });
    QVERIFY(TXInput::click(about.findChild<QPushButton*>(QStringLiteral("pbLicAgreement"))));
    // The viewer opens during the click's event processing, so the test polls until the watch has
    // run.
    QTRY_VERIFY_WITH_TIMEOUT(watch.done(), kUiWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr, kUiWaitMs);
    QVERIFY(!watch.forcedClose());

    QCOMPARE(title, QStringLiteral("License agreement"));
    QCOMPARE(size, QSize(640, 480));
    QVERIFY(readOnly);
    QCOMPARE(parent, &about);
    QVERIFY(!shown.isEmpty());
    // The expected text is built from the resource bytes independently of the viewer's reader.
    QCOMPARE(shown, expectedAgreement(GlobalConst::EulaResPath));
    // This check relies on the non-empty check above; at(0) on an empty string would be out of
    // range.
    QVERIFY(shown.at(0) != QChar(0xFEFF));
    QVERIFY(!shown.contains(QLatin1Char('\r')));
    // The agreement's own characters beyond ASCII show as themselves.
    QVERIFY(shown.startsWith(QString::fromUtf8("QOV Host \xE2\x80\x94 Licence Agreement\n")));
    QVERIFY(shown.contains(QString::fromUtf8("Copyright \xC2\xA9 ")));
    QVERIFY(about.isVisible());
}

void TestAboutForm::escapeClosesAboutBox()
{
    TAboutForm about;
    QVERIFY(qovtest::showActive(&about));
    QSignalSpy finished(&about, &QDialog::finished);
    QVERIFY(!qovtest::saveScreenshot(&about, QStringLiteral("about_form-before-escape")).isEmpty());
    QVERIFY(TXInput::key(QStringLiteral("Escape")));
    // Key input travels through the X server, so the test waits for finished to be emitted exactly
    // once.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kUiWaitMs);
    QVERIFY(!about.isVisible());
}

void TestAboutForm::agreementTextRead_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    // The rows with and without a mark expect this same text.
    const QString accented = QString::fromUtf8("Licence \xC3\xA9t\xC3\xA9\n\nSecond \xE2\x80\x94 line\n");
    QTest::newRow("UTF-8 with byte-order mark and CR LF")
        << QByteArray("\xEF\xBB\xBF" "Licence \xC3\xA9t\xC3\xA9\r\n\r\nSecond \xE2\x80\x94 line\r\n") << accented;
    QTest::newRow("UTF-8 without byte-order mark")
        << QByteArray("Licence \xC3\xA9t\xC3\xA9\n\nSecond \xE2\x80\x94 line\n") << accented;
    QTest::newRow("UTF-16LE with byte-order mark")
        << QByteArray("\xFF\xFE") + QByteArray(reinterpret_cast<const char*>(QStringLiteral("A\r\nB").utf16()), 8)
        << QStringLiteral("A\nB");
    // Markup is returned as plain characters; only the line end changes.
    QTest::newRow("markup stays text") << QByteArray("<b>bold</b> &amp;\r\n") << QStringLiteral("<b>bold</b> &amp;\n");
    // An empty file reads as an empty string.
    QTest::newRow("empty file") << QByteArray() << QString();
}

void TestAboutForm::agreementTextRead()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("agreement.txt"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Writing nothing returns 0, so the empty row passes this check too.
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
    file.close();
    // A desktop session with an 8-bit locale must not change how the UTF-8 agreement reads.
    QTextCodec* const localeCodec = QTextCodec::codecForLocale();
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
    const QString read = TLicAgreement::readText(path);
    // The locale codec is restored before any check, because a failing QCOMPARE returns from the
    // function and would otherwise leave ISO-8859-1 set for later tests.
    QTextCodec::setCodecForLocale(localeCodec);
    QCOMPARE(read, text);
    // A file that does not exist also reads as empty.
    QVERIFY(TLicAgreement::readText(dir.filePath(QStringLiteral("missing.txt"))).isEmpty());
}

void TestAboutForm::agreementResources_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("shown agreement") << GlobalConst::EulaResPath;
    QTest::newRow("second edition") << QStringLiteral(":/other/other/eula_fvl.txt");
}

// The compiled-in agreements are stored as the viewer is built to read them, and read back through it as text
// with its line breaks and its own characters, whatever the locale's 8-bit encoding.
void TestAboutForm::agreementResources()
{
    QFETCH(QString, path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The fault text is computed a second time for the message, which is empty when the check
    // passes.
    QVERIFY2(agreementFormatFault(bytes).isEmpty(), qPrintable(agreementFormatFault(bytes)));
    // A nearly empty resource would pass the format checks, so a minimum size is required.
    QVERIFY(bytes.size() > 2000);
    // At least one byte at or above 0x80 ensures the locale switch below really tests decoding
    // beyond ASCII.
    QVERIFY(std::any_of(bytes.cbegin(), bytes.cend(), [](char aByte) { return static_cast<uchar>(aByte) >= 0x80; }));

    QTextCodec* const localeCodec = QTextCodec::codecForLocale();
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
    const QString read = TLicAgreement::readText(path);
    QTextCodec::setCodecForLocale(localeCodec);
    // mid(3) drops the mark that the format check has already proven to be present.
    QCOMPARE(read, QString::fromUtf8(bytes.mid(3)).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    // The format check proved that every line ends in CR LF, so the count of LFs read must equal
    // the count of CR LF pairs.
    QCOMPARE(read.count(QLatin1Char('\n')), bytes.count("\r\n"));
    QVERIFY(!read.contains(QChar(0xFEFF)) && !read.contains(QLatin1Char('\r')));
    // A replacement character would mean some bytes were decoded as invalid.
    QVERIFY(!read.contains(QChar::ReplacementCharacter));
}

// The feedback line names the product's site and opens it.
void TestAboutForm::feedbackLineOpensTheProductSite()
{
    TAboutForm about;
    QVERIFY(qovtest::showActive(&about));
    auto* feedback = about.findChild<QLabel*>(QStringLiteral("lbFeedback"));
    QVERIFY(feedback);
    // The label shows only the site's host, not its full URL.
    const QString site = QUrl(GlobalConst::ProductSite).host();
    const QString line = QStringLiteral("Web site: ") + site;
    QCOMPARE(shownText(feedback), line);
    QVERIFY(!qovtest::saveScreenshot(&about, QStringLiteral("about_form-feedback")).isEmpty());
    // The catcher is created before the click with the site's scheme; the test then expects it to
    // have recorded exactly the site's URL.
    qovtest::TUrlCatcher browser(QUrl(GlobalConst::ProductSite).scheme());
    // The point falls on the host part, after the "Web site: " prefix.
    QVERIFY(TXInput::click(feedback, qovtest::pointOnLabelText(feedback, line, QStringLiteral("Web site: "), site)));
    // Comparing whole lists requires exactly one URL, so a second opening would fail.
    QTRY_COMPARE_WITH_TIMEOUT(browser.urls(), QList<QUrl> {QUrl(GlobalConst::ProductSite)}, kUiWaitMs);
}

// QTEST_MAIN creates the application object and runs every test slot in turn.
QTEST_MAIN(TestAboutForm)
#include "tst_about_form.moc"
