// Fixtures for the screen capture tests: servers per capture path, root reference grabs, shared-memory checks.
#pragma once

#include <QImage>
#include <QList>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>

#include <memory>

#include "test_support.h"

typedef struct _XDisplay Display;

namespace qovtest {

struct DisplayCloser
{
    void operator()(Display* aDisplay) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens a display; a server that has just seen many connections come and go may refuse one for a moment
// (EAGAIN), so this tries again for up to five seconds.
DisplayPtr openTestDisplay(const QString& aName);

// Fills a rectangle of the root window with a colour and waits until the server has drawn it.
void fillRootRect(Display* aDisplay, const QRect& aRect, QRgb aColor);
// The root window as the server holds it, read by a plain image fetch and decoded through the visual's colour
// masks, as opaque RGB32.
QImage grabRootReference(Display* aDisplay);

// The X server of one capture configuration. With aPrivateIpc the current test row runs again in a child of this
// test program, in an IPC namespace of its own (so the server cannot attach the client's shared memory), against
// this server; the child finds the server's display in its environment and uses it instead of starting one.
class CaptureServer
{
public:
    CaptureServer(const QStringList& aServerArgs, const QString& aScreen, bool aPrivateIpc);
    bool ok() const;
    bool ranInChild() const { return fRanInChild; }
    QString childOutput() const { return fChildOutput; }
    QString display() const { return fDisplay; }

private:
    std::unique_ptr<TestXvfb> fServer;
    QString fDisplay;
    bool fRanInChild = false;
    int fChildExitCode = -1;
    bool fChildPassed = false;
    QString fChildOutput;
};

// Collects the debug stream while it lives.
class DebugTextCollector
{
public:
    DebugTextCollector();
    ~DebugTextCollector();
    QStringList texts() const;
};

// System V shared-memory segments that this process created: all of them, and those not marked for removal.
int sharedSegmentsOfThisProcess();
int unmarkedSharedSegmentsOfThisProcess();

// One decoded frame record.
struct FrameRecord
{
    QRect rect;
    int screenWidth = 0;
    int screenHeight = 0;
    int pixelFormat = 0;
    QImage image; // the decoded BMP
};

// Splits a frame buffer into its records (header, inflate, BMP), checking every fixed field.
QList<FrameRecord> decodeFrameRecords(const QByteArray& aBuffer, QString& aError);

} // namespace qovtest
