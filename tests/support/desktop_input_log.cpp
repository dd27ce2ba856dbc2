// DesktopInputLog: a RECORD context over every client's device events, read without blocking.
#include "desktop_input_log.h"

#include <QtEndian>

#include <X11/Xlib.h>
#include <X11/extensions/record.h>

namespace qovtest {

namespace {

// Offsets in a recorded device event: its type, its detail (key code or button) and the pointer on the root.
constexpr int TypeAt = 0;
constexpr int DetailAt = 1;
constexpr int RootXAt = 20;
constexpr int RootYAt = 22;
constexpr int DeviceEventSize = 32;
// The kinds of the core device events, KeyPress to MotionNotify in the order of their numbers.
constexpr DesktopEvent::Kind Kinds[] = {DesktopEvent::KeyDown, DesktopEvent::KeyUp, DesktopEvent::ButtonDown,
                                        DesktopEvent::ButtonUp, DesktopEvent::Motion};

} // namespace

DesktopInputLog::DesktopInputLog(const QString& aDisplay)
{
    const QByteArray name = aDisplay.toLocal8Bit();
    fControl = XOpenDisplay(name.constData());
    fData = XOpenDisplay(name.constData());
    int major = 0;
    int minor = 0;
    if (!fControl || !fData || !XRecordQueryVersion(fControl, &major, &minor))
        return;
    XRecordRange* range = XRecordAllocRange();
    if (!range)
        return;
    range->device_events.first = KeyPress;
    range->device_events.last = MotionNotify;
    XRecordClientSpec clients = XRecordAllClients;
    fContext = XRecordCreateContext(fControl, 0, &clients, 1, &range, 1);
    XFree(range);
    XSync(fControl, False);
    if (!fContext)
        return;
    fRecording =
        XRecordEnableContextAsync(fData, fContext, reinterpret_cast<XRecordInterceptProc>(&DesktopInputLog::intercept),
                                  reinterpret_cast<XPointer>(this));
    // The server starts recording with its answer to the enabling request: events after this point are kept.
    XSync(fControl, False);
    if (fRecording)
        events();
}

DesktopInputLog::~DesktopInputLog()
{
    if (fContext) {
        XRecordDisableContext(fControl, fContext);
        XRecordFreeContext(fControl, fContext);
        XSync(fControl, False);
    }
    if (fData)
        XCloseDisplay(fData);
    if (fControl)
        XCloseDisplay(fControl);
}

void DesktopInputLog::intercept(char* aClosure, void* aData)
{
    auto* log = reinterpret_cast<DesktopInputLog*>(aClosure);
    auto* data = static_cast<XRecordInterceptData*>(aData);
    if (data->category == XRecordFromServer && data->data_len * 4 >= DeviceEventSize) {
        const uchar* bytes = data->data;
        const int type = bytes[TypeAt] & 0x7f;
        if (type >= KeyPress && type <= MotionNotify) {
            DesktopEvent event;
            event.kind = Kinds[type - KeyPress];
            event.detail = event.kind == DesktopEvent::Motion ? 0 : bytes[DetailAt];
            // The client's own byte order, which RECORD delivers in.
            event.at = QPoint(qFromLittleEndian<qint16>(bytes + RootXAt), qFromLittleEndian<qint16>(bytes + RootYAt));
            log->fEvents.append(event);
        }
    }
    XRecordFreeData(data);
}

const QList<DesktopEvent>& DesktopInputLog::events()
{
    if (fRecording) {
        // Whatever the server has sent by now; the control connection's round trip makes sure that includes every
        // event it processed before this call.
        XSync(fControl, False);
        XRecordProcessReplies(fData);
    }
    return fEvents;
}

void DesktopInputLog::forget()
{
    events();
    fEvents.clear();
}

QList<unsigned> DesktopInputLog::details(DesktopEvent::Kind aKind)
{
    QList<unsigned> found;
    for (const DesktopEvent& event : events()) {
        if (event.kind == aKind)
            found.append(event.detail);
    }
    return found;
}

QList<QPoint> DesktopInputLog::motions()
{
    QList<QPoint> points;
    for (const DesktopEvent& event : events()) {
        if (event.kind == DesktopEvent::Motion)
            points.append(event.at);
    }
    return points;
}

unsigned DesktopInputLog::keycode(unsigned long aKeysym) const
{
    return fControl ? XKeysymToKeycode(fControl, aKeysym) : 0;
}

} // namespace qovtest
