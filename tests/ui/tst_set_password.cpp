// The new-password dialog: the password rule on its own, and the dialog driven by real X input under Xvfb.
#include <QtTest>

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "fm_set_password.h"
#include "window_support.h"

using qovtest::TMessageBoxAnswer;
using qovtest::TModalWatch;
using qovtest::TXInput;
using qovtest::kUiWaitMs;
using qovtest::typeInto;

namespace {

// The rule returns exactly these four texts. Every case compares against them as written, so any
// change of wording in the dialog has to be made here as well.
const QString kMismatch = QStringLiteral("Passwords do not match.");
const QString kEmpty = QStringLiteral("Empty password is not allowed.");
const QString kShort = QStringLiteral("Password must be at least 4 characters long.");
const QString kWeak = QStringLiteral(
    "Password cannot consist of the same symbol (e.g. \"1111\") or a simple sequence (e.g. \"1234\").");

// The entries as the user types them: the first field, then the second.
void addEntryColumns()
{
    // The values in each row follow this column order: first field, second field, then the
    // expected warning.
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("warning");
}

// Cases typed through the window and checked by the rule alike; an empty warning means accepted.
void addTypedRows()
{
    // Both entries are too short, yet the result is a mismatch, so equality is checked before
    // length.
    QTest::newRow("different three-character entries") << "abc" << "abd" << kMismatch;
    QTest::newRow("letter case counts") << "Secret7" << "secret7" << kMismatch;
    // An empty second field gives a mismatch rather than the empty warning; the empty warning
    // appears only when both fields agree on being empty.
    QTest::newRow("second field left empty") << "abcd" << "" << kMismatch;
    QTest::newRow("both empty") << "" << "" << kEmpty;
    // Equal entries of three characters fail on length, one short of the minimum of four.
    QTest::newRow("same three characters") << "ab1" << "ab1" << kShort;
    QTest::newRow("four equal letters") << "aaaa" << "aaaa" << kWeak;
    QTest::newRow("four digits rising") << "1234" << "1234" << kWeak;
    // Falling runs count as simple sequences too, down to zero.
    QTest::newRow("four digits falling to zero") << "3210" << "3210" << kWeak;
    // A space counts as a symbol like any other, so four spaces are weak rather than empty.
    QTest::newRow("four spaces") << "    " << "    " << kWeak;
    // The sequence does not wrap around: nothing follows 9 in it, so 7890 passes.
    QTest::newRow("rising digits wrapping from 9 to 0") << "7890" << "7890" << QString();
    QTest::newRow("four letters") << "abcd" << "abcd" << QString();
    // Entries are not trimmed: " ab1 " counts as five characters and passes, while trimmed it
    // would be three and too short.
    QTest::newRow("spaces at each end kept") << " ab1 " << " ab1 " << QString();
}

// Each widget is found by object name and stays nullptr when missing, so callers verify the ones
// they use before touching them.
struct TDialogParts
{
    QLineEdit* first = nullptr;
    QLineEdit* second = nullptr;
    QPushButton* ok = nullptr;
    QPushButton* cancel = nullptr;
};

TDialogParts partsOf(TfmSetPassword& aDialog)
{
    TDialogParts parts;
    // The field named lePass2 is the one typed first; formAsLaidOut checks that it sits above
    // lePass1 in the layout.
    parts.first = aDialog.findChild<QLineEdit*>(QStringLiteral("lePass2"));
    parts.second = aDialog.findChild<QLineEdit*>(QStringLiteral("lePass1"));
    auto* box = aDialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    // Without a button box, both ok and cancel stay null.
    if (box) {
        parts.ok = box->button(QDialogButtonBox::Ok);
        parts.cancel = box->button(QDialogButtonBox::Cancel);
    }
    return parts;
}

QString shotName(const char* aWhat)
{
    // Inside the row "four letters", shotName("typed") gives "set_password-typed-four letters";
    // the data tag keeps each row's screenshot apart.
    return QStringLiteral("set_password-") + QLatin1String(aWhat) + QLatin1Char('-')
        + QString::fromUtf8(QTest::currentDataTag());
}

} // namespace

class TestSetPassword : public QObject
{
    Q_OBJECT
private slots:
    void rule_data();
    void rule();
    void typedPasswords_data();
    void typedPasswords();
    void returnKeyChecksLikeOk();
    void closingWithoutOkKeepsNoPassword_data();
    void closingWithoutOkKeepsNoPassword();
    void runsModallyForItsCaller();
    void formAsLaidOut();
};

void TestSetPassword::rule_data()
{
    addEntryColumns();
    addTypedRows();
    // Beyond what a keyboard types easily.
    QTest::newRow("mismatch tested before length") << "ab" << "xy" << kMismatch;
    QTest::newRow("one character") << "x" << "x" << kShort;
    // Three spaces fail the length check before the same-symbol check is reached.
    QTest::newRow("three spaces are too short first") << "   " << "   " << kShort;
    QTest::newRow("zero to nine rising") << "0123456789" << "0123456789" << kWeak;
    QTest::newRow("nine to zero falling") << "9876543210" << "9876543210" << kWeak;
    // A single skipped step breaks the sequence, so 1235 passes.
    QTest::newRow("rising digits with a skip") << "1235" << "1235" << QString();
    // The run must make up the whole entry, so a leading letter is enough to pass.
    QTest::newRow("letter before rising digits") << "a1234" << "a1234" << QString();
    QTest::newRow("Cyrillic letters") << QString::fromUtf8("пароль") << QString::fromUtf8("пароль") << QString();
    // The four UTF-8 bytes form one code point beyond the Basic Multilingual Plane, which is two
    // UTF-16 units. With "x" added that makes three units, under four, so length is counted in
    // QString units, not in characters.
    QTest::newRow("length in UTF-16 units") << QString::fromUtf8("\xF0\x9F\x94\x91x") << QString::fromUtf8("\xF0\x9F\x94\x91x")
                                            << kShort;
}

void TestSetPassword::rule()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, warning);
    const TNewPasswordRule::TVerdict verdict = TNewPasswordRule::check(first, second);
    QCOMPARE(TNewPasswordRule::message(verdict), warning);
    // Acceptance is tied to an empty message in both directions: an accepted verdict never carries
    // a warning, and a refused one always does.
    QCOMPARE(verdict == TNewPasswordRule::Accepted, warning.isEmpty());
}

void TestSetPassword::typedPasswords_data()
{
    addEntryColumns();
    // These are the same rows that rule() checks, minus the ones hard to type, so the dialog and
    // the bare rule are held to identical expectations.
    addTypedRows();
}

void TestSetPassword::typedPasswords()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, warning);

    TfmSetPassword dialog;
    QVERIFY(qovtest::showActive(&dialog));
    const TDialogParts parts = partsOf(dialog);
    QVERIFY(parts.first && parts.second && parts.ok);
    QVERIFY(typeInto(parts.first, first));
    QVERIFY(typeInto(parts.second, second));
    // The screenshot shows the typed state before OK; an empty returned path counts as a failure.
    QVERIFY(!qovtest::saveScreenshot(&dialog, shotName("typed")).isEmpty());

    // The spy is attached before any click, so a finished signal cannot be missed.
    QSignalSpy finished(&dialog, &QDialog::finished);
    if (warning.isEmpty()) {
        QVERIFY(TXInput::click(parts.ok));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kUiWaitMs);
        QCOMPARE(finished.first().first().toInt(), int(QDialog::Accepted));
        // With matching entries, password() returns what was typed.
        QCOMPARE(dialog.password(), second);
        QVERIFY(!dialog.isVisible());
        return;
    }

    // The answerer is created before the click, so it is already waiting when the warning box
    // opens after the click.
    TMessageBoxAnswer answer(QMessageBox::Ok, shotName("warning"));
    QVERIFY(TXInput::click(parts.ok));
    QTRY_VERIFY_WITH_TIMEOUT(answer.answered(), kUiWaitMs);
    // This waits until the box has really gone, so the checks below look at the dialog and not the
    // box.
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr, kUiWaitMs);
    QVERIFY(!answer.forcedClose());
    QCOMPARE(answer.seen().title, QStringLiteral("Error"));
    QCOMPARE(answer.seen().text, warning);
    QCOMPARE(answer.seen().icon, QMessageBox::Warning);
    QCOMPARE(answer.seen().buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // The dialog stays open with both fields as they were, and holds no password.
    QVERIFY(dialog.isVisible());
    QCOMPARE(finished.count(), 0);
    QCOMPARE(parts.first->text(), first);
    QCOMPARE(parts.second->text(), second);
    QVERIFY(dialog.password().isEmpty());
}

void TestSetPassword::returnKeyChecksLikeOk()
{
    TfmSetPassword dialog;
    QVERIFY(qovtest::showActive(&dialog));
    const TDialogParts parts = partsOf(dialog);
    QSignalSpy finished(&dialog, &QDialog::finished);

    QVERIFY(typeInto(parts.first, QStringLiteral("4444")));
    QVERIFY(typeInto(parts.second, QStringLiteral("4444")));
    {
        // This answerer is scoped to the first attempt and is gone before the second one, which
        // expects no warning box.
        TMessageBoxAnswer answer(QMessageBox::Ok, QStringLiteral("set_password-return-weak"), QStringLiteral("Return"));
        QVERIFY(TXInput::key(QStringLiteral("Return")));
        QTRY_VERIFY_WITH_TIMEOUT(answer.answered(), kUiWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr, kUiWaitMs);
        QCOMPARE(answer.seen().text, kWeak);
    }
    // Return on a weak entry left the dialog open, just as OK does.
    QCOMPARE(finished.count(), 0);

    // The user corrects both fields and confirms from the keyboard again.
    QVERIFY(typeInto(parts.first, QStringLiteral("k3y!"), true));
    // The check below expects exactly k3y!, so the text typed here has to take the place of 4444
    // rather than follow it.
    QVERIFY(typeInto(parts.second, QStringLiteral("k3y!"), true));
    QVERIFY(TXInput::key(QStringLiteral("Return")));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kUiWaitMs);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.password(), QStringLiteral("k3y!"));
}

void TestSetPassword::closingWithoutOkKeepsNoPassword_data()
{
    QTest::addColumn<bool>("byEscape");
    QTest::newRow("Cancel button") << false;
    QTest::newRow("Escape key") << true;
}

void TestSetPassword::closingWithoutOkKeepsNoPassword()
{
    QFETCH(bool, byEscape);
    TfmSetPassword dialog;
    QVERIFY(qovtest::showActive(&dialog));
    const TDialogParts parts = partsOf(dialog);
    QSignalSpy finished(&dialog, &QDialog::finished);
    QVERIFY(typeInto(parts.first, QStringLiteral("good pass")));
    QVERIFY(typeInto(parts.second, QStringLiteral("good pass")));
    QVERIFY(!qovtest::saveScreenshot(&dialog, shotName("closing")).isEmpty());
    // Cancel and Escape are both expected to reject the dialog.
    QVERIFY(byEscape ? TXInput::key(QStringLiteral("Escape")) : TXInput::click(parts.cancel));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kUiWaitMs);
    QCOMPARE(finished.first().first().toInt(), int(QDialog::Rejected));
    // Valid matching entries were typed, so an empty password shows that only OK stores one.
    QVERIFY(dialog.password().isEmpty());
}

void TestSetPassword::runsModallyForItsCaller()
{
    // The settings dialog runs it with exec() and reads the password afterwards.
    TfmSetPassword dialog;
    // The predicate picks out the set-password window, and the callback drives it once it shows.
    // exec() below only returns after the click in the callback closes the dialog.
    TModalWatch watch(&TModalWatch::isA<TfmSetPassword>, [](QWidget* aWindow) {
        const TDialogParts parts = partsOf(*qobject_cast<TfmSetPassword*>(aWindow));
        QVERIFY(typeInto(parts.first, QStringLiteral("Tr0ub4dor")));
        QVERIFY(typeInto(parts.second, QStringLiteral("Tr0ub4dor")));
        // Unlike elsewhere, the screenshot result is not checked here.
        qovtest::saveScreenshot(aWindow, QStringLiteral("set_password-modal"));
        QVERIFY(TXInput::click(parts.ok));
    });
    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    QVERIFY(watch.done());
    QVERIFY(!watch.forcedClose());
    QCOMPARE(dialog.password(), QStringLiteral("Tr0ub4dor"));
}

void TestSetPassword::formAsLaidOut()
{
    TfmSetPassword dialog;
    QCOMPARE(dialog.objectName(), QStringLiteral("TfmSetPassword"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Set password"));
    // The size is checked before show, so this is the size the dialog is built with.
    QCOMPARE(dialog.size(), QSize(400, 112));
    const TDialogParts parts = partsOf(dialog);
    QVERIFY(parts.first && parts.second && parts.ok && parts.cancel);
    QCOMPARE(parts.first->echoMode(), QLineEdit::Password);
    QCOMPARE(parts.second->echoMode(), QLineEdit::Password);
    QCOMPARE(parts.first->placeholderText(), QStringLiteral("Type the password"));
    QCOMPARE(parts.second->placeholderText(), QStringLiteral("Re-type the password"));

    auto* layout = qobject_cast<QVBoxLayout*>(dialog.layout());
    QVERIFY(layout);
    // Exactly four items, top to bottom: the first field, the second field, a spacer, then the
    // button box.
    QCOMPARE(layout->count(), 4);
    QCOMPARE(layout->itemAt(0)->widget(), parts.first);
    QCOMPARE(layout->itemAt(1)->widget(), parts.second);
    QVERIFY(layout->itemAt(2)->spacerItem());
    QCOMPARE(layout->itemAt(3)->widget()->objectName(), QStringLiteral("buttonBox"));

    QVERIFY(qovtest::showActive(&dialog));
    // Geometry is compared only after showActive, once the layout has placed the widgets; the
    // first field must lie strictly above the second.
    QVERIFY(parts.first->geometry().bottom() < parts.second->geometry().top());
    // The fields never show what is typed.
    QVERIFY(typeInto(parts.first, QStringLiteral("visible?")));
    QVERIFY(!qovtest::saveScreenshot(&dialog, QStringLiteral("set_password-form")).isEmpty());
    // In Password echo mode, displayText holds masking characters, so it differs from the real
    // text.
    QVERIFY(parts.first->displayText() != parts.first->text());
}

// QTEST_MAIN supplies a main that runs this one test class.
QTEST_MAIN(TestSetPassword)
#include "tst_set_password.moc"
