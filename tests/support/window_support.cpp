// Window-test helpers: screenshots, XTest input on the test's own X server, and answers to modal windows.
#include "window_support.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QRegularExpression>
#include <QTest>
#include <QWindow>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace qovtest {

namespace {

// The tests' own connection to the X server that the program under test uses; opened once, kept for the run.
Display* xDisplay()
{
    // Opened on the first call from the DISPLAY environment variable; a failed open stays null for
    // the whole run, and every helper below then returns false.
    static Display* const display = XOpenDisplay(nullptr);
    return display;
}

// Presses and releases the key that carries aKeysym in the current keymap, wrapped in a Shift
// press when aShift is set. It returns false when no keycode carries the keysym. It does not
// flush; callers end with XSync.
bool pressKeysym(Display* aDisplay, KeySym aKeysym, bool aShift)
{
    const KeyCode code = XKeysymToKeycode(aDisplay, aKeysym);
    if (code == 0)
        return false;
    const KeyCode shift = XKeysymToKeycode(aDisplay, XK_Shift_L);
    if (aShift)
        XTestFakeKeyEvent(aDisplay, shift, True, CurrentTime);
    XTestFakeKeyEvent(aDisplay, code, True, CurrentTime);
    XTestFakeKeyEvent(aDisplay, code, False, CurrentTime);
    if (aShift)
        XTestFakeKeyEvent(aDisplay, shift, False, CurrentTime);
    return true;
}

// Moves the pointer to the widget point in screen coordinates, then sends aClicks press and
// release pairs of button 1. A hidden or null widget, or no display, gives false before any event
// is sent.
bool clickAt(QWidget* aWidget, QPoint aPos, int aClicks)
{
    Display* display = xDisplay();
    if (!display || !aWidget || !aWidget->isVisible())
        return false;
    // (-1, -1) stands for the centre. A 100x30 widget's rect runs from 0 to 99 and 0 to 29, so its
    // centre is (49, 14).
    const QPoint local = aPos == QPoint(-1, -1) ? aWidget->rect().center() : aPos;
    const QPoint global = aWidget->mapToGlobal(local);
    // Screen -1 lets XTest use the screen the pointer is on.
    XTestFakeMotionEvent(display, -1, global.x(), global.y(), CurrentTime);
    // The pairs go out back to back, with no pause between them, so two of them fall within the
    // toolkit's double-click interval.
    for (int i = 0; i < aClicks; ++i) {
        XTestFakeButtonEvent(display, Button1, True, CurrentTime);
        XTestFakeButtonEvent(display, Button1, False, CurrentTime);
    }
    // Returns only once the X server has taken the events; the program under test may not have
    // handled them yet.
    XSync(display, False);
    return true;
}

} // namespace

QString screenshotDir()
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return dir;
}

QString saveScreenshot(const QImage& aImage, const QString& aName)
{
    QString name = aName;
    // Each run of characters outside the allowed set becomes one dash, so "logon failed: 30" is
    // saved as "logon-failed-30.png".
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_.-]+")), QStringLiteral("-"));
    const QString path = screenshotDir() + QLatin1Char('/') + name + QStringLiteral(".png");
    if (aImage.isNull() || !aImage.save(path, "PNG")) {
        qWarning().noquote() << "screenshot not written:" << path;
        return QString();
    }
    qInfo().noquote() << "screenshot:" << path;
    return path;
}

QString saveScreenshot(QWidget* aWidget, const QString& aName)
{
    // Grabs the widget's whole top-level window, not just the widget itself.
    return aWidget ? saveScreenshot(aWidget->window()->grab().toImage(), aName) : QString();
}

bool showActive(QWidget* aWindow)
{
    aWindow->show();
    aWindow->raise();
    aWindow->activateWindow();
    // The two waits each get kUiWaitMs, so the worst case is twice that bound.
    return QTest::qWaitForWindowExposed(aWindow, kUiWaitMs) && QTest::qWaitForWindowActive(aWindow, kUiWaitMs);
}

bool typeInto(QLineEdit* aField, const QString& aText, bool aReplace)
{
    // The click gives the field the X focus the way a user would; the typing below goes to
    // whatever holds that focus.
    if (!aField || !TXInput::click(aField))
        return false;
    if (!QTest::qWaitFor([&] { return aField->hasFocus(); }, kUiWaitMs))
        return false;
    // Worked out before any key goes out, so that when appending it holds the old text followed by
    // aText.
    const QString expected = aReplace ? aText : aField->text() + aText;
    // ctrl+a selects all, so typing replaces the field's text; End puts the cursor after the last
    // character.
    if (!TXInput::key(aReplace ? QStringLiteral("ctrl+a") : QStringLiteral("End")))
        return false;
    // Typing nothing into a field that is to be emptied takes a key of its own.
    if (aReplace && aText.isEmpty() && !TXInput::key(QStringLiteral("BackSpace")))
        return false;
    if (!TXInput::typeText(aText))
        return false;
    // A validator or input mask that changes the typed text makes this wait run out and return
    // false.
    return QTest::qWaitFor([&] { return aField->text() == expected; }, kUiWaitMs);
}

bool TXInput::click(QWidget* aWidget, QPoint aPos)
{
    return clickAt(aWidget, aPos, 1);
}

bool TXInput::doubleClick(QWidget* aWidget, QPoint aPos)
{
    return clickAt(aWidget, aPos, 2);
}

bool TXInput::typeText(const QString& aText)
{
    Display* display = xDisplay();
    if (!display)
        return false;
    // Stops with false at the first character outside 0x20 to 0x7e; events for the characters
    // before it are already queued.
    for (const QChar c : aText) {
        const ushort code = c.unicode();
        if (code < 0x20 || code > 0x7e)
            return false;
        // Printable ASCII characters are their own keysyms.
        const KeySym keysym = code;
        const KeyCode keycode = XKeysymToKeycode(display, keysym);
        if (keycode == 0)
            return false;
        // A character that is not on the key's first level needs Shift. For 'A' (0x41), the key's
        // first keysym is 'a' (0x61), so Shift is held.
        const bool shift = XkbKeycodeToKeysym(display, keycode, 0, 0) != keysym;
        if (!pressKeysym(display, keysym, shift))
            return false;
    }
    XSync(display, False);
    return true;
}

bool TXInput::key(const QString& aCombination)
{
    Display* display = xDisplay();
    if (!display)
        return false;
    // The part after the last '+' names the key. The earlier parts may only be ctrl, shift or alt;
    // any other name returns false before an event is sent. A plus key must be named "plus",
    // because "ctrl++" leaves an empty name.
    QStringList parts = aCombination.split(QLatin1Char('+'));
    const KeySym keysym = XStringToKeysym(parts.takeLast().toLatin1().constData());
    if (keysym == NoSymbol)
        return false;
    QList<KeyCode> modifiers;
    for (const QString& part : parts) {
        const KeySym modifier = part == QLatin1String("ctrl") ? XK_Control_L
            : part == QLatin1String("shift")                  ? XK_Shift_L
            : part == QLatin1String("alt")                    ? XK_Alt_L
                                                              : NoSymbol;
        const KeyCode code = modifier == NoSymbol ? 0 : XKeysymToKeycode(display, modifier);
        if (code == 0)
            return false;
        modifiers.append(code);
    }
    // Modifiers go down in the order given and come up in reverse, even when the main key could
    // not be pressed, so none of them is left held.
    for (KeyCode code : modifiers)
        XTestFakeKeyEvent(display, code, True, CurrentTime);
    const bool pressed = pressKeysym(display, keysym, false);
    for (auto it = modifiers.crbegin(); it != modifiers.crend(); ++it)
        XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XSync(display, False);
    return pressed;
}

// Sends WM_PROTOCOLS with WM_DELETE_WINDOW to the top-level window's X id. With an empty event
// mask, X delivers it to the client that created the window. True means the event was sent, not
// that the window closed.
bool TXInput::closeByFrame(QWidget* aWindow)
{
    Display* display = xDisplay();
    if (!display || !aWindow)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(aWindow->window()->winId());
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
    XSync(display, False);
    return sent != 0;
}

TModalWatch::TModalWatch(std::function<bool(QWidget*)> aMatch, std::function<void(QWidget*)> aAction)
    : fMatch(std::move(aMatch))
    , fAction(std::move(aAction))
{
    // The timer also fires inside nested event loops such as a modal dialog's exec(). That is how
    // the action runs from inside the window's own loop.
    fTimer.setInterval(20);
    connect(&fTimer, &QTimer::timeout, this, &TModalWatch::poll);
    fTimer.start();
}

TModalWatch::~TModalWatch() = default;

void TModalWatch::poll()
{
    // The second phase, once the action has run: wait for the window to go, or force it after
    // fDeadline.
    if (fDone) {
        // A deleted window nulls the QPointer; a deleted or hidden window ends the watch without
        // forcing anything.
        if (!fWindow || !fWindow->isVisible()) {
            fTimer.stop();
        } else if (QDateTime::currentMSecsSinceEpoch() > fDeadline) {
            fTimer.stop();
            fForced = true;
            // A dialog is rejected so that its exec() returns with Rejected; any other window is
            // only closed.
            if (auto* dialog = qobject_cast<QDialog*>(fWindow.data()))
                dialog->reject();
            else
                fWindow->close();
        }
        return;
    }
    // Only the active modal widget is examined, so a matching window lying under another modal
    // window is not picked up.
    QWidget* window = QApplication::activeModalWidget();
    if (!window || !fMatch(window) || !window->isVisible() || !window->windowHandle()
        || !window->windowHandle()->isExposed())
        return;
    // Nothing more happens here until the action is through; the nested waits below must not call poll again.
    fTimer.stop();
    fWindow = window;
    window->raise();
    window->activateWindow();
    // The action's own input checks tell when the window did not get the focus.
    (void)QTest::qWaitForWindowActive(window, kUiWaitMs);
    // Checked again because the wait above runs events that may have deleted the window.
    if (fWindow)
        fAction(fWindow);
    fDone = true;
    // An action that failed leaves nothing worth waiting for: the window goes at once.
    fDeadline = QDateTime::currentMSecsSinceEpoch() + (QTest::currentTestFailed() ? 0 : kUiWaitMs);
    fTimer.start();
}

TUrlCatcher::TUrlCatcher(const QString& aScheme)
    : fScheme(aScheme)
{
    // The handler is called by slot name through the meta-object system, which is why open is
    // Q_INVOKABLE.
    QDesktopServices::setUrlHandler(aScheme, this, "open");
}

TUrlCatcher::~TUrlCatcher()
{
    // Removes whatever handler the scheme has at that time, so later links go to the desktop
    // again.
    QDesktopServices::unsetUrlHandler(fScheme);
}

// Assumes one line of text. Any alignment without AlignRight is measured from the left edge. For
// example, contents starting at x 4, with aFrom 30 px wide and aPart 20 px wide, give x 4 + 30 +
// 10 = 44.
QPoint pointOnLabelText(QLabel* aLabel, const QString& aShown, const QString& aFrom, const QString& aPart)
{
    const QFontMetrics metrics(aLabel->font());
    const QRect contents =
        aLabel->contentsRect().adjusted(aLabel->margin(), aLabel->margin(), -aLabel->margin(), -aLabel->margin());
    // right() is the last pixel inside, hence + 1. With a right edge at 199 and a 120 px text, the
    // text starts at 80.
    const int left = aLabel->alignment() & Qt::AlignRight ? contents.right() + 1 - metrics.horizontalAdvance(aShown)
                                                          : contents.left();
    return QPoint(left + metrics.horizontalAdvance(aFrom) + metrics.horizontalAdvance(aPart) / 2,
                  contents.center().y());
}

// fSeen is declared before fWatch, so it exists before the watch can call this lambda through the
// captured this.
TMessageBoxAnswer::TMessageBoxAnswer(QMessageBox::StandardButton aButton, const QString& aScreenshotName,
                                     const QString& aByKey)
    : fWatch(&TModalWatch::isA<QMessageBox>, [this, aButton, aScreenshotName, aByKey](QWidget* aWindow) {
        auto* box = qobject_cast<QMessageBox*>(aWindow);
        fSeen.title = box->windowTitle();
        fSeen.text = box->text();
        fSeen.icon = box->icon();
        fSeen.textFormat = box->textFormat();
        fSeen.buttons = box->standardButtons();
        fSeen.defaultButton = box->standardButton(box->defaultButton());
        // The box is recorded before it is answered, so seen() is filled even when the answer
        // fails.
        fSeen.screenshot = saveScreenshot(box, aScreenshotName);
        // With a key given, aButton is ignored and the key press alone answers the box.
        if (!aByKey.isEmpty()) {
            TXInput::key(aByKey);
            return;
        }
        QAbstractButton* button = box->button(aButton);
        // A missing button or failed click ends the box with NoButton, so the dialog's loop still
        // returns.
        if (!button || !TXInput::click(button))
            box->done(QMessageBox::NoButton);
    })
{
}

} // namespace qovtest
