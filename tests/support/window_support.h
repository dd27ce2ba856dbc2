// Window-test helpers: screenshots into the build tree, real X input through XTest, and answers to modal windows
// from inside their own event loops.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QImage>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <functional>

namespace qovtest {

// Bound for anything a window test waits for; generous, because a loaded machine is no reason to fail.
constexpr int kUiWaitMs = 30000;

// A folder beside the test program, in the build tree.
QString screenshotDir();
// Writes aWidget's window to screenshotDir()/aName.png and lists the path in the test output; the path, or an
// empty text when the picture could not be written.
QString saveScreenshot(QWidget* aWidget, const QString& aName);
QString saveScreenshot(const QImage& aImage, const QString& aName);

// Shows aWindow and waits until it is on screen and holds the X input focus.
bool showActive(QWidget* aWindow);

// Clicks into aField and types aText, replacing what it held or after its end; true once the field shows the
// result. A spin box's text is typed through its own line edit.
bool typeInto(QLineEdit* aField, const QString& aText, bool aReplace = false);

// Input as a user gives it: events made by the X server's XTest extension, reaching the program through X.
class TXInput
{
public:
    // A left click at aPos in aWidget's coordinates; the centre when aPos is left out.
    static bool click(QWidget* aWidget, QPoint aPos = QPoint(-1, -1));
    static bool doubleClick(QWidget* aWidget, QPoint aPos = QPoint(-1, -1));
    // Printable ASCII, typed into whatever holds the X input focus.
    static bool typeText(const QString& aText);
    // One key with modifiers, named as X names keys: "Return", "Escape", "Tab", "Delete", "ctrl+a", "ctrl+e".
    static bool key(const QString& aCombination);
    // What a window manager sends when the user closes the window by its frame.
    static bool closeByFrame(QWidget* aWindow);
};

// Waits for the next modal window that aMatch accepts to be on screen and active, then runs aAction on it from
// inside that window's own event loop. A window still open kUiWaitMs after aAction returned, or at once when the
// test failed in aAction, is closed by force, so that a failing test ends instead of hanging.
class TModalWatch : public QObject
{
    Q_OBJECT
public:
    TModalWatch(std::function<bool(QWidget*)> aMatch, std::function<void(QWidget*)> aAction);
    ~TModalWatch() override;

    template <class T>
    static bool isA(QWidget* aWidget)
    {
        return qobject_cast<T*>(aWidget) != nullptr;
    }

    // aAction has run and returned.
    bool done() const { return fDone; }
    // The window had to be closed by force.
    bool forcedClose() const { return fForced; }

private:
    void poll();

    std::function<bool(QWidget*)> fMatch;
    std::function<void(QWidget*)> fAction;
    QTimer fTimer;
    QPointer<QWidget> fWindow;
    qint64 fDeadline = 0;
    bool fDone = false;
    bool fForced = false;
};

// Takes the links of a scheme that the program hands to the desktop (a label that opens external links, say)
// instead of a browser, for as long as it lives.
class TUrlCatcher : public QObject
{
    Q_OBJECT
public:
    explicit TUrlCatcher(const QString& aScheme);
    ~TUrlCatcher() override;
    const QList<QUrl>& urls() const { return fUrls; }

    Q_INVOKABLE void open(const QUrl& aUrl) { fUrls.append(aUrl); }

private:
    QString fScheme;
    QList<QUrl> fUrls;
};

// A point on the text of a one-line label: aFrom characters into it, half way along the aPart that follows.
QPoint pointOnLabelText(QLabel* aLabel, const QString& aShown, const QString& aFrom, const QString& aPart);

// What a message box showed.
struct TMessageBoxSeen
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat textFormat = Qt::AutoText;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    QString screenshot;
};

// Answers the next modal message box by clicking aButton (or, with aByKey, by a key press) once it is on screen.
class TMessageBoxAnswer
{
public:
    TMessageBoxAnswer(QMessageBox::StandardButton aButton, const QString& aScreenshotName, const QString& aByKey = {});

    bool answered() const { return fWatch.done(); }
    bool forcedClose() const { return fWatch.forcedClose(); }
    const TMessageBoxSeen& seen() const { return fSeen; }

private:
    TMessageBoxSeen fSeen;
    TModalWatch fWatch;
};

} // namespace qovtest
