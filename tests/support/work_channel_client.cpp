// The host's end of the work-process channel for tests.
#include "work_channel_client.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QPainter>
#include <QTest>
#include <QUuid>
#include <QtEndian>

#include <cstring>

#include "capture_support.h"
#include "local_endpoint.h"
#include "rsp_classes.h"
#include "startup_machine.h"
#include "test_support.h"
#include "version.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace qovtest {

namespace {

// The first big-endian word of a new stream selects it: 3 for the screen and 4 for input. Within a
// connection, 5 asks for the terminal info and 7 is a keep-alive that the other end echoes.
constexpr quint32 CommandScreen = 3;
constexpr quint32 CommandInput = 4;
constexpr quint32 CommandTerminalInfo = 5;
constexpr qint32 KeepAlive = 7;

// For example, 5 becomes the bytes 00 00 00 05.
QByteArray bigEndianWord(qint32 aValue)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian<qint32>(aValue, bytes.data());
    return bytes;
}

// A deadline that never expires reports -1, which this turns into 0. Callers then raise it to 1
// ms, so no wait is ever given 0 or the -1 that Qt reads as forever.
int remaining(const QDeadlineTimer& aDeadline)
{
    return static_cast<int>(qMax<qint64>(aDeadline.remainingTime(), 0));
}

} // namespace

WorkChannelClient::~WorkChannelClient()
{
    close();
}

bool WorkChannelClient::connectTo(const QString& aIpcId, int aTimeout)
{
    // Uses the same endpoint name that WorkProcess::waitReady watches for.
    fSocket.connectToServer(TLocalEndpoint::path(QStringLiteral("qov_ipc_") + aIpcId));
    return fSocket.waitForConnected(aTimeout);
}

void WorkChannelClient::close()
{
    if (fSocket.state() != QLocalSocket::UnconnectedState) {
        // abort drops any unwritten bytes and disconnects at once, without flushing.
        fSocket.abort();
    }
}

bool WorkChannelClient::waitForClosed(int aTimeout)
{
    const QDeadlineTimer deadline(aTimeout);
    // Each wait is bounded by the time left; bytes that arrive stay buffered for later reads.
    while (fSocket.state() != QLocalSocket::UnconnectedState) {
        if (deadline.hasExpired())
            return false;
        // Waiting for bytes keeps what arrives and lets the socket see the close.
        fSocket.waitForReadyRead(qMax(remaining(deadline), 1));
    }
    return true;
}

bool WorkChannelClient::writeRaw(const QByteArray& aBytes)
{
    // The socket buffers the whole array or fails. The loop below then blocks until all of it is
    // written, with each wait bounded by DefaultTimeout, so the total time has no bound.
    if (fSocket.write(aBytes) != aBytes.size())
        return false;
    while (fSocket.bytesToWrite() > 0) {
        if (!fSocket.waitForBytesWritten(DefaultTimeout))
            return false;
    }
    return true;
}

bool WorkChannelClient::writeWord(qint32 aValue)
{
    return writeRaw(bigEndianWord(aValue));
}

bool WorkChannelClient::writeBlock(const QByteArray& aBlock)
{
    // A length word, then the bytes: "abc" goes out as 00 00 00 03 61 62 63. writeRecord puts a
    // kind word in front of the same layout.
    return writeRaw(bigEndianWord(aBlock.size()) + aBlock);
}

bool WorkChannelClient::writeRecord(qint32 aKind, const QByteArray& aBlock)
{
    return writeRaw(bigEndianWord(aKind) + bigEndianWord(aBlock.size()) + aBlock);
}

bool WorkChannelClient::readExact(qint64 aCount, QByteArray& aBytes, int aTimeout)
{
    const QDeadlineTimer deadline(aTimeout);
    // A failed or late wait still succeeds if enough bytes are buffered by then. Only aCount bytes
    // are taken, and any later bytes stay for the next read.
    while (fSocket.bytesAvailable() < aCount) {
        if (!fSocket.waitForReadyRead(qMax(remaining(deadline), 1)) || deadline.hasExpired()) {
            if (fSocket.bytesAvailable() >= aCount)
                break;
            return false;
        }
    }
    aBytes = fSocket.read(aCount);
    return aBytes.size() == aCount;
}

bool WorkChannelClient::readWord(qint32& aValue, int aTimeout)
{
    QByteArray bytes;
    if (!readExact(4, bytes, aTimeout))
        return false;
    aValue = qFromBigEndian<qint32>(bytes.constData());
    return true;
}

bool WorkChannelClient::readBlock(QByteArray& aBlock, int aTimeout)
{
    // The length word and the body share one deadline of aTimeout. A negative length fails, and a
    // zero length gives an empty block at once.
    const QDeadlineTimer deadline(aTimeout);
    qint32 length = 0;
    if (!readWord(length, aTimeout) || length < 0)
        return false;
    return readExact(length, aBlock, qMax(remaining(deadline), 1));
}

bool WorkChannelClient::requestTerminalInfo(TXmlRspConfigMsg& aConfig, int aTimeout)
{
    QByteArray document;
    // One command word, one document block in reply, then an acknowledging 0 word, in that order.
    if (!writeWord(CommandTerminalInfo) || !readBlock(document, aTimeout))
        return false;
    aConfig.unSerialize(document);
    return writeWord(0);
}

QByteArray WorkChannelClient::defaultConfigDocument()
{
    TXmlRspConfigMsg config;
    QByteArray document;
    config.serialize(document);
    return document;
}

QByteArray WorkChannelClient::viewerVersionDocument()
{
    TVersion version;
    version.product = QStringLiteral("QOV");
    version.version = 70250;
    version.protocol_version = TVersion::ProtocolVersion;
    QByteArray document;
    version.serialize(document);
    return document;
}

bool WorkChannelClient::openScreenStream(quint32 aNonce)
{
    // The command and the nonce go in one write, followed by the config block and then the version
    // block. The cast keeps the bit pattern, so nonce 0xFFFFFFFF is sent as FF FF FF FF.
    return writeRaw(bigEndianWord(CommandScreen) + bigEndianWord(static_cast<qint32>(aNonce)))
        && writeBlock(defaultConfigDocument()) && writeBlock(viewerVersionDocument());
}

bool WorkChannelClient::readScreenRecord(qint32& aKind, QByteArray& aBlock, int aTimeout, bool aAck)
{
    const QDeadlineTimer deadline(aTimeout);
    aBlock.clear();
    if (!readWord(aKind, aTimeout))
        return false;
    // Only kinds 1 to 3 carry a block; any other kind returns true with an empty block, and no
    // acknowledgement is sent.
    if (aKind < 1 || aKind > 3)
        return true;
    if (!readBlock(aBlock, qMax(remaining(deadline), 1)))
        return false;
    // With aAck set, each block record is answered with the word 1.
    return !aAck || writeWord(1);
}

bool WorkChannelClient::openInputStream(quint32 aNonce)
{
    // The input stream opens with only the command and the nonce, with no documents.
    return writeRaw(bigEndianWord(CommandInput) + bigEndianWord(static_cast<qint32>(aNonce)));
}

bool WorkChannelClient::sendInput(qint32 aKind, const QByteArray& aBlock, qint32& aAnswer, int aTimeout)
{
    // Synchronous: each record waits for its answer word before the next one can be sent.
    return writeRecord(aKind, aBlock) && readWord(aAnswer, aTimeout);
}

bool WorkChannelClient::keepAlive(int aTimeout)
{
    qint32 answer = 0;
    // Succeeds only when the reply word is 7 again.
    return writeWord(KeepAlive) && readWord(answer, aTimeout) && answer == KeepAlive;
}

// ---------------------------------------------------------------------------------------------------------------
WorkProcess::WorkProcess(const IsolatedEnv& aEnv, const QString& aDisplay, const QProcessEnvironment& aExtra)
    : fIpcId(QStringLiteral("t") + QUuid::createUuid().toString(QUuid::Id128).left(16))
{
    // Keys in aExtra replace the same keys of the isolated environment. The program then starts
    // with -work -ipc and this object's id, which also names the endpoint.
    QProcessEnvironment env = aEnv.environment(aDisplay);
    for (const QString& key : aExtra.keys())
        env.insert(key, aExtra.value(key));
    fProgram = std::make_unique<StartedProgram>(
        QStringList{QStringLiteral("-work"), QStringLiteral("-ipc"), fIpcId}, env);
}

WorkProcess::~WorkProcess() = default;

bool WorkProcess::waitReady(int aTimeout)
{
    // The endpoint's file appears when the process listens; probing by connecting would open a connection that
    // the process then serves.
    const QString endpoint = TLocalEndpoint::path(QStringLiteral("qov_ipc_") + fIpcId);
    // False when the process ends before the endpoint appears, or when it has ended by the time
    // the wait stops.
    return QTest::qWaitFor([&] { return QFileInfo::exists(endpoint) || !fProgram->isRunning(); }, aTimeout)
        && fProgram->isRunning();
}

// ---------------------------------------------------------------------------------------------------------------
FrameCanvas::FrameCanvas(const QSize& aScreen)
    : fCanvas(aScreen, QImage::Format_RGB32)
{
    // Every byte is zero, including the fourth byte of each pixel. equals compares raw bytes, so a
    // reference must hold the same bytes in untouched areas.
    std::memset(fCanvas.bits(), 0, static_cast<size_t>(fCanvas.sizeInBytes()));
}

void FrameCanvas::paint(const QByteArray& aFrames)
{
    QString error;
    // Records decoded before a decode error are still painted, and the error is kept in fErrors.
    const QList<FrameRecord> records = decodeFrameRecords(aFrames, error);
    if (!error.isEmpty())
        fErrors.append(error);
    QPainter painter(&fCanvas);
    // Source mode replaces the pixels instead of blending them with what is already there.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    for (const FrameRecord& record : records) {
        const bool fits = record.screenWidth == fCanvas.width() && record.screenHeight == fCanvas.height()
            && fCanvas.rect().contains(record.rect) && record.image.size() == record.rect.size();
        // A record of the wrong size or format is logged in fErrors but is still drawn and listed.
        if (!fits || record.pixelFormat != 4)
            fErrors.append(QStringLiteral("record %1,%2 %3x%4 on %5x%6, format %7")
                               .arg(record.rect.x())
                               .arg(record.rect.y())
                               .arg(record.rect.width())
                               .arg(record.rect.height())
                               .arg(record.screenWidth)
                               .arg(record.screenHeight)
                               .arg(record.pixelFormat));
        painter.drawImage(record.rect.topLeft(), record.image.convertToFormat(QImage::Format_RGB32));
        fRects.append(record.rect);
    }
}

QList<QRect> FrameCanvas::takeRects()
{
    // Returns the rectangles painted since the last call and starts a new list.
    return std::exchange(fRects, {});
}

bool FrameCanvas::equals(const QImage& aReference) const
{
    if (aReference.size() != fCanvas.size() || aReference.format() != fCanvas.format())
        return false;
    // Only width * 4 bytes of each row are compared, so padding past the pixels at the end of a
    // row does not count.
    const size_t rowBytes = static_cast<size_t>(fCanvas.width()) * 4;
    for (int y = 0; y < fCanvas.height(); ++y) {
        if (std::memcmp(fCanvas.constScanLine(y), aReference.constScanLine(y), rowBytes) != 0)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
TMyInputEvent mouseRecord(qint32 aFlags, quint32 aX, quint32 aY)
{
    TMyInputEvent record;
    record.type = TMyInputEvent::Mouse;
    record.x = aX;
    record.y = aY;
    record.flags = aFlags;
    return record;
}

TMyInputEvent wheelRecord(qint32 aDelta)
{
    TMyInputEvent record;
    record.type = TMyInputEvent::Wheel;
    // A wheel record carries its delta in flags.
    record.flags = aDelta;
    return record;
}

TMyInputEvent keyRecord(qint32 aCode, qint32 aFlags, qint32 aType)
{
    TMyInputEvent record;
    record.type = aType;
    record.code = aCode;
    record.flags = aFlags;
    return record;
}

QByteArray inputBlock(const QList<TMyInputEvent>& aRecords)
{
    TInputRecordWriter writer;
    for (const TMyInputEvent& record : aRecords)
        writer.append(record);
    // The records in the order given, as one block for sendInput.
    return writer.data();
}

bool SeenInput::operator==(const SeenInput& aOther) const
{
    // All five fields must match, so a QCOMPARE checks the keycode, the state and the keysym.
    return key == aOther.key && press == aOther.press && detail == aOther.detail && state == aOther.state
        && keysym == aOther.keysym;
}

// QTest calls this for QCOMPARE failure messages and frees the qstrdup'd text. For example: "key
// press 38 state 0x0 keysym 0x61".
char* toString(const SeenInput& aSeen)
{
    const QString text = QStringLiteral("%1 %2 %3 state 0x%4 keysym 0x%5")
                             .arg(aSeen.key ? QStringLiteral("key") : QStringLiteral("button"),
                                  aSeen.press ? QStringLiteral("press") : QStringLiteral("release"))
                             .arg(aSeen.detail)
                             .arg(aSeen.state, 0, 16)
                             .arg(aSeen.keysym, 0, 16);
    return qstrdup(text.toLatin1().constData());
}

InputListener::InputListener(const QString& aDisplay)
{
    // A failed open leaves fDisplay null, and events() then returns an empty list.
    DisplayPtr display = openTestDisplay(aDisplay);
    if (!display)
        return;
    fDisplay = display.release();
    Display* d = fDisplay;
    const int screen = DefaultScreen(d);
    XSetWindowAttributes attributes{};
    // An override-redirect window is not managed by the window manager. InputOnly with the
    // screen's size makes it catch input anywhere on that screen.
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    fWindow = XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                            static_cast<unsigned>(DisplayHeight(d, screen)), 0, CopyFromParent, InputOnly,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(d, fWindow);
    XEvent event;
    // Focus can only be set on a viewable window, so this waits for MapNotify first.
    do
        XWindowEvent(d, fWindow, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    XSetInputFocus(d, fWindow, RevertToParent, CurrentTime);
    XSync(d, False);
}

InputListener::~InputListener()
{
    if (!fDisplay)
        return;
    XDestroyWindow(fDisplay, fWindow);
    XCloseDisplay(fDisplay);
}

const QList<SeenInput>& InputListener::events()
{
    if (!fDisplay)
        return fEvents;
    // XSync makes every event caused so far arrive before the queue is drained.
    XSync(fDisplay, False);
    while (XPending(fDisplay)) {
        XEvent event;
        XNextEvent(fDisplay, &event);
        if (event.type == MappingNotify) {
            // Keeps the keymap current, so XLookupString below reports keysyms for the present
            // mapping.
            XRefreshKeyboardMapping(&event.xmapping);
        } else if (event.type == KeyPress || event.type == KeyRelease) {
            KeySym keysym = NoSymbol;
            char text[16];
            // The keysym is looked up with the event's modifier state, so a key pressed with Shift
            // reports its shifted keysym.
            XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
            fEvents.append(SeenInput{true, event.type == KeyPress, event.xkey.keycode, event.xkey.state, keysym});
        } else if (event.type == ButtonPress || event.type == ButtonRelease) {
            fEvents.append(SeenInput{false, event.type == ButtonPress, event.xbutton.button, event.xbutton.state, 0});
        }
    }
    return fEvents;
}

void InputListener::forget()
{
    // Drains the queue first, so events that were pending do not show up after the clear.
    events();
    fEvents.clear();
}

QPoint InputListener::pointer() const
{
    Window root = 0;
    Window child = 0;
    int x = -1;
    int y = -1;
    int windowX = 0;
    int windowY = 0;
    unsigned mask = 0;
    // Returns the pointer's coordinates on the root window.
    XQueryPointer(fDisplay, DefaultRootWindow(fDisplay), &root, &child, &x, &y, &windowX, &windowY, &mask);
    return QPoint(x, y);
}

unsigned InputListener::buttonsDown() const
{
    Window root = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    int windowX = 0;
    int windowY = 0;
    unsigned mask = 0;
    XQueryPointer(fDisplay, DefaultRootWindow(fDisplay), &root, &child, &x, &y, &windowX, &windowY, &mask);
    unsigned buttons = 0;
    const unsigned masks[] = {Button1Mask, Button2Mask, Button3Mask, Button4Mask, Button5Mask};
    // Bit n stands for button n and bit 0 is unused: buttons 1 and 3 held give 0xA.
    for (unsigned button = 1; button <= 5; ++button) {
        if (mask & masks[button - 1])
            buttons |= 1u << button;
    }
    return buttons;
}

QList<unsigned> InputListener::keysDown() const
{
    char keys[32] = {};
    XQueryKeymap(fDisplay, keys);
    QList<unsigned> down;
    for (unsigned keycode = 0; keycode < 256; ++keycode) {
        // The keymap holds one bit per keycode; keycode 50 is bit 2 of byte 6.
        if (keys[keycode / 8] & (1 << (keycode % 8)))
            down.append(keycode);
    }
    return down;
}

// Sends a fake release for every button and key the server reports as held, leaving nothing
// pressed.
void InputListener::releaseAll()
{
    const unsigned buttons = buttonsDown();
    for (unsigned button = 1; button <= 5; ++button) {
        if (buttons & (1u << button))
            XTestFakeButtonEvent(fDisplay, button, False, CurrentTime);
    }
    for (const unsigned keycode : keysDown())
        XTestFakeKeyEvent(fDisplay, keycode, False, CurrentTime);
    XSync(fDisplay, False);
}

QList<unsigned long> InputListener::mapping(unsigned aKeycode) const
{
    int perKeycode = 0;
    KeySym* keysyms = XGetKeyboardMapping(fDisplay, static_cast<KeyCode>(aKeycode), 1, &perKeycode);
    QList<unsigned long> result;
    // Lists the keysyms on each level of the key and skips empty levels; the array from Xlib is
    // freed after use.
    for (int i = 0; keysyms && i < perKeycode; ++i) {
        if (keysyms[i] != NoSymbol)
            result.append(keysyms[i]);
    }
    XFree(keysyms);
    return result;
}

} // namespace qovtest
