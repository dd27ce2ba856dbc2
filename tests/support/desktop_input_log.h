// What the X server itself takes as input, whoever sends it: every key, button and pointer event it processes, as
// its RECORD extension reports them. For tests that count what really reached the desktop.
#pragma once

#include <QList>
#include <QPoint>
#include <QString>

typedef struct _XDisplay Display;

namespace qovtest {

// One input event as the server processed it.
struct DesktopEvent
{
    enum Kind { KeyDown, KeyUp, ButtonDown, ButtonUp, Motion };
    Kind kind = Motion;
    unsigned detail = 0; // key code or button; 0 for a motion
    QPoint at; // the pointer on the root as the event happened
};

// Records from its construction on, through two connections of its own (one to control the recording, one that
// the server sends the recorded events on). Nothing here waits for the server's events: events() takes what has
// arrived so far.
class DesktopInputLog
{
public:
    explicit DesktopInputLog(const QString& aDisplay);
    ~DesktopInputLog();
    DesktopInputLog(const DesktopInputLog&) = delete;
    DesktopInputLog& operator=(const DesktopInputLog&) = delete;

    bool ok() const { return fRecording; }
    // Every event recorded so far (since forget()), oldest first.
    const QList<DesktopEvent>& events();
    void forget();
    // Of the events so far, in order: the details (key codes, buttons) of those of a kind, and the points the
    // pointer moved to.
    QList<unsigned> details(DesktopEvent::Kind aKind);
    QList<QPoint> motions();
    // The key code that the server's keyboard map gives the keysym.
    unsigned keycode(unsigned long aKeysym) const;

private:
    static void intercept(char* aClosure, void* aData);

    Display* fControl = nullptr;
    Display* fData = nullptr;
    unsigned long fContext = 0;
    bool fRecording = false;
    QList<DesktopEvent> fEvents;
};

} // namespace qovtest
