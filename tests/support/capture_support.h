// Fixtures for the screen capture tests: servers per capture path, root reference grabs, shared-memory checks.
#pragma once

#include <QImage>
#include <QList>
#include <QMetaType>
#include <QRect>
#include <QSize>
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

// Fills a rectangle of the root window, or of another window (window coordinates), with a colour and waits until
// the server has drawn it.
void fillRootRect(Display* aDisplay, const QRect& aRect, QRgb aColor);
void fillWindowRect(Display* aDisplay, unsigned long aWindow, const QRect& aRect, QRgb aColor);
// A window on top of the root at aRect, mapped and drawn (its background aColor) before this returns.
unsigned long createShownWindow(Display* aDisplay, const QRect& aRect, QRgb aColor);
// The root window as the server holds it, read by a plain image fetch and decoded through the visual's colour
// masks, as opaque RGB32.
QImage grabRootReference(Display* aDisplay);

// Where the server's and the client's System V shared memory live. Every kind starts from fresh IPC namespaces, so
// nothing else on the machine shares them.
enum class CaptureIpc {
    Shared,          // server and client in one namespace: shared memory works
    Apart,           // each in a namespace of its own: the server finds no segment under the client's id
    ForeignSmall,    // apart, and the server's namespace holds a 16-byte segment under the client's id
    ForeignLarge,    // apart, and that foreign segment is larger than any screen that a test uses
};

// One capture configuration: the server's extra arguments, its screen, and where its shared memory lives.
struct CaptureSetup
{
    QStringList serverArgs;
    QString screen;
    CaptureIpc ipc = CaptureIpc::Shared;

    bool hasForeignSegment() const { return ipc == CaptureIpc::ForeignSmall || ipc == CaptureIpc::ForeignLarge; }
    // The same configuration on a server without the DAMAGE extension.
    CaptureSetup withoutDamage() const;
};

// What became of the foreign segment in the server's namespace.
struct ForeignSegmentState
{
    bool serverTouched = false; // the server was the last to attach or detach it
    int attachments = -1;       // this fixture's own mapping counts one
    bool intact = false;        // its bytes are still the ones this fixture wrote
};

// The X server of one capture configuration, and a connection of the test's own to it. The calling thread enters
// the client's IPC namespace for the fixture's life (threads it starts meanwhile inherit it) and goes back to its
// own namespace at the end.
class CaptureServer
{
public:
    explicit CaptureServer(const CaptureSetup& aSetup);
    ~CaptureServer();
    CaptureServer(const CaptureServer&) = delete;
    CaptureServer& operator=(const CaptureServer&) = delete;

    // Empty when the server runs and the test's connection is open; otherwise what went wrong.
    QString error() const { return fError; }
    QString displayName() const;
    Display* display() const { return fDisplay.get(); }
    QSize screenSize() const;
    // Meaningful for the foreign kinds only.
    ForeignSegmentState foreignSegment() const;

private:
    bool enterFreshIpcNamespace(int& aNamespace);
    bool makeForeignSegment(qint64 aBytes);

    QString fError;
    int fHomeNamespace = -1;
    int fServerNamespace = -1;
    int fClientNamespace = -1;
    int fForeignId = -1;
    void* fForeignAddress = nullptr;
    QByteArray fForeignBytes;
    std::unique_ptr<TestXvfb> fServer;
    DisplayPtr fDisplay;
};

// Collects the debug stream while it lives.
class DebugTextCollector
{
public:
    DebugTextCollector();
    ~DebugTextCollector();
    QStringList texts() const;
};

// System V shared-memory segments that this process created in the calling thread's IPC namespace: all of them,
// and those not marked for removal.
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
// Frame records whose payloads have the given lengths, built here field by field; the payload bytes do not inflate
// (enough for what only groups records).
QByteArray frameRecords(const QList<int>& aPayloadLengths);

} // namespace qovtest

Q_DECLARE_METATYPE(qovtest::CaptureSetup)
