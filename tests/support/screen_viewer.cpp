// The test viewer of the screen channel: the opening, the host's messages, the rebuilt screen and the input.
#include "screen_viewer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QThread>

#include <cstring>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app_instance_thread.h"
#include "capture_support.h"
#include "local_endpoint.h"
#include "host_session.h"
#include "my_encryption.h"
#include "my_message.h"
#include "my_socket_base.h"
#include "tcp_socket.h"
#include "road_process.h"
#include "test_support.h"
#include "viewer_client.h"
#include "wire_format.h"
#include "work_channel_client.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qovtest {

namespace {

constexpr TByteOrder BigEndian = TByteOrder::BigEndian;
// A chunk closes once it has grown beyond this, so a smaller one ends its frame.
constexpr int ChunkThreshold = 40960;
// A frame whose last chunk was large counts as complete once nothing more has come for this long (a later chunk
// still joins it).
constexpr int FrameSettleMs = 20;
// The wait in ms for a message when no frame is pending, and the pause between close checks.
constexpr int SliceMs = 5;
// Upper bound on a message payload length (100 MiB); longer lengths fail the read.
constexpr qint32 MaxMessageLength = 104857600;
// A viewer that reads at a set rate takes its share this often, with its socket's buffers this small.
constexpr int RateTickMs = 10;
// With a read rate set, the socket's device buffer is cut to this size so unread data backs up to
// the host quickly.
constexpr int RateBufferBytes = 32 * 1024;
// The largest segment an Ethernet frame carries: what a slow line's segments are.
constexpr int EthernetSegment = 1460;
constexpr qint64 MaxOpenedLength = 104857600;
// Written back after the session parameters unless setReply replaces it.
const QByteArray DefaultReply = QByteArrayLiteral("<viewer screen reply/>");

// Remaining ms of aDeadline, never negative, usable directly as a wait.
int remaining(const QDeadlineTimer& aDeadline)
{
    return static_cast<int>(qMax<qint64>(aDeadline.remainingTime(), 0));
}

// The raw key bytes behind a handle, kept so that open can prove the session key.
QByteArray keyOf(quint32 aKeyHandle)
{
    QByteArray key;
    TMyEncryption::getOpenSSLKey(aKeyHandle, key);
    return key;
}

// Only these three types carry a length and payload after the type word; every other message is
// the bare type word.
bool hasPayload(qint32 aType)
{
    return aType == ScreenViewer::TypeFrameChunk || aType == ScreenViewer::TypeHostMessage
        || aType == ScreenViewer::TypeHostData;
}

// The slow line's end of a viewer's socket, before it connects: the receive buffer, which sizes every window the
// viewer offers from the first on, and the segment size told to the host, Ethernet's rather than loopback's
// 64 KiB, so that one segment never fills the buffer while another waits.
bool shapeLine(int aDescriptor, int aReceiveBuffer)
{
    // Succeeds only if both options are accepted.
    const int segment = EthernetSegment;
    return ::setsockopt(aDescriptor, SOL_SOCKET, SO_RCVBUF, &aReceiveBuffer, sizeof(aReceiveBuffer)) == 0
        && ::setsockopt(aDescriptor, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof(segment)) == 0;
}

} // namespace

// Registers the logon's session key and keeps the new handle.
ScreenViewer::ScreenViewer(quint16 aPort, const ViewerLogon& aLogon, const QString& aLocalAddress)
    : fPort(aPort)
    , fSessionId(aLogon.sessionId)
    , fSessionKey(aLogon.sessionKey)
    , fLocalAddress(aLocalAddress)
    , fKeyHandle(TMyEncryption::addOpenSSLKey(aLogon.sessionKey))
    , fReply(DefaultReply)
{
}

// Reuses an existing key handle and recovers its bytes for the proof; connects from 127.0.0.1.
ScreenViewer::ScreenViewer(quint16 aPort, const QString& aSessionId, quint32 aKeyHandle)
    : fPort(aPort)
    , fSessionId(aSessionId)
    , fSessionKey(keyOf(aKeyHandle))
    , fLocalAddress(QStringLiteral("127.0.0.1"))
    , fKeyHandle(aKeyHandle)
    , fReply(DefaultReply)
{
}

// Wraps an already connected socket, so no opening runs. The screen size is set directly because
// no parameters document arrives, and the frame clock starts now.
ScreenViewer::ScreenViewer(std::unique_ptr<TMySocketBase> aSocket, quint32 aKeyHandle, const QSize& aScreen)
    : fPort(0)
    , fKeyHandle(aKeyHandle)
    , fOwnSocket(std::move(aSocket))
    , fSocket(fOwnSocket.get())
{
    fParameters.screen_width = static_cast<quint32>(aScreen.width());
    fParameters.screen_height = static_cast<quint32>(aScreen.height());
    fClock.start();
}

ScreenViewer::~ScreenViewer()
{
    close();
}

// The announced length is kept apart from the bytes, so a test can send a length that does not
// match the reply.
void ScreenViewer::setReply(qint64 aLength, const QByteArray& aBytes)
{
    fReplyLength = aLength;
    fReplyLengthSet = true;
    fReply = aBytes;
}

// Keeps only the first reason and always returns false, so callers can return its result directly.
bool ScreenViewer::fail(const QString& aWhy)
{
    if (fFailure.isEmpty())
        fFailure = aWhy;
    return false;
}

TMySocketBase& ScreenViewer::socket()
{
    return *fSocket;
}

// Built lazily from the screen size, which comes from the parameters or from the socket
// constructor.
FrameCanvas& ScreenViewer::canvas()
{
    if (!fCanvas)
        fCanvas = std::make_unique<FrameCanvas>(QSize(int(fParameters.screen_width), int(fParameters.screen_height)));
    return *fCanvas;
}

// Each Step stops the opening right after its stage, so a test can take over the connection at any
// point.
bool ScreenViewer::open(Step aLast)
{
    fConnection = std::make_unique<ViewerConnection>(fLocalAddress);
    if (fLineBuffer > 0)
        fConnection->setBeforeConnect(
            [buffer = fLineBuffer](int aDescriptor) { return shapeLine(aDescriptor, buffer); });
    // Line shaping is installed before the connection is made, so the first window the viewer
    // offers is already the small one.
    if (!fConnection->open(fPort, ViewerConnection::ChannelScreen, fSessionId))
        return fail(QStringLiteral("no connection"));
    fSocket = &fConnection->socket();
    if (aLast == Connected)
        return true;
    if (!fConnection->proveSessionKey(fSessionKey))
        return fail(QStringLiteral("session-key proof"));
    if (aLast == Proven)
        return true;
    int word = -1;
    // The host must send 1 (the access answer), then 0; any other word fails with its value in the
    // reason.
    if (!fConnection->readInt(word) || word != 1)
        return fail(QStringLiteral("access answer %1").arg(word));
    if (aLast == AccessAnswered)
        return true;
    if (!fConnection->readInt(word) || word != 0)
        return fail(QStringLiteral("opening word %1").arg(word));
    if (aLast == ZeroRead)
        return true;
    qint64 length = -1;
    QByteArray document;
    // A little-endian int64 length within 1 to MaxOpenedLength, followed by that many bytes of
    // parameters.
    if (!socket().readInt64(length, TByteOrder::LittleEndian) || length < 1 || length > MaxOpenedLength
        || !socket().readData(length, document))
        return fail(QStringLiteral("session parameters (length %1)").arg(length));
    fParameters.unSerialize(document);
    if (aLast == ParametersRead)
        return true;
    const qint64 replyLength = fReplyLengthSet ? fReplyLength : fReply.size();
    // The reply is a little-endian int64 length followed by the reply bytes.
    if (!socket().writeData(TWireWriter(TByteOrder::LittleEndian).int64(replyLength).bytes(fReply).take()))
        return fail(QStringLiteral("reply"));
    // Restarted so frame times count from the end of the opening.
    fClock.start();
    return true;
}

bool ScreenViewer::readPayloadLength(qint32 aType, qint32& aLength)
{
    aLength = 0;
    if (!socket().readInt32(aLength, BigEndian) || aLength < 1 || aLength > MaxMessageLength)
        return fail(QStringLiteral("payload of type %1 (length %2)").arg(aType).arg(aLength));
    fBytesRead += sizeof(qint32);
    return true;
}

// Returns false with fFailure still empty when nothing arrives in time. Callers tell a timeout
// from a broken stream by checking fFailure.
bool ScreenViewer::readMessage(ScreenMessage& aMessage, int aTimeout)
{
    if (fReadRate > 0)
        return readThrottled(aMessage, aTimeout);
    aMessage = ScreenMessage();
    if (!fSocket || !socket().checkForDataOnSource(qMax(aTimeout, 1)))
        return false;
    if (!socket().readInt32(aMessage.type, BigEndian))
        return fail(QStringLiteral("message type"));
    fBytesRead += sizeof(qint32);
    if (!hasPayload(aMessage.type))
        return true;
    qint32 length = 0;
    if (!readPayloadLength(aMessage.type, length) || !socket().readData(length, aMessage.payload))
        return fail(QStringLiteral("payload of type %1 (length %2)").arg(aMessage.type).arg(length));
    fBytesRead += length;
    return true;
}

// Loops in ticks of up to RateTickMs, widening the budget each time, until a whole message is
// buffered or the deadline passes.
bool ScreenViewer::readThrottled(ScreenMessage& aMessage, int aWaitMs)
{
    const QDeadlineTimer deadline(qMax(aWaitMs, 0));
    for (;;) {
        if (!fSocket)
            return false;
        grantReadBudget();
        bool whole = false;
        if (!takeBuffered(aMessage, whole))
            return false;
        if (whole)
            return true;
        if (deadline.hasExpired())
            return false;
        // The reader's pace: what the rate lets in comes with the ticks.
        QThread::msleep(static_cast<unsigned long>(qMin(RateTickMs, remaining(deadline))));
    }
}

// Resumes across calls. fPartial means the type word has been read; fPartialLength is -1 while the
// length word is still due, and 0 for bare types. For example, with a chunk of length 50000 and
// 30000 bytes unread, it returns true with aWhole false and leaves the state for the next call.
// False means a failure.
bool ScreenViewer::takeBuffered(ScreenMessage& aMessage, bool& aWhole)
{
    aWhole = false;
    if (!fPartial) {
        if (socket().unreadBytes() < int(sizeof(qint32)))
            return true;
        fPartialMessage = ScreenMessage();
        if (!socket().readInt32(fPartialMessage.type, BigEndian))
            return fail(QStringLiteral("message type"));
        fBytesRead += sizeof(qint32);
        fPartial = true;
        fPartialLength = hasPayload(fPartialMessage.type) ? -1 : 0;
    }
    if (fPartialLength < 0) {
        if (socket().unreadBytes() < int(sizeof(qint32)))
            return true;
        if (!readPayloadLength(fPartialMessage.type, fPartialLength))
            return false;
    }
    if (socket().unreadBytes() < fPartialLength)
        return true;
    if (fPartialLength > 0 && !socket().readData(fPartialLength, fPartialMessage.payload))
        return fail(QStringLiteral("payload of type %1").arg(fPartialMessage.type));
    fBytesRead += fPartialLength;
    aMessage = std::exchange(fPartialMessage, ScreenMessage());
    fPartial = false;
    aWhole = true;
    return true;
}

void ScreenViewer::grantReadBudget()
{
    // The socket may hold, read or unread, what the rate allows since it was set; limitUnreadBytes counts what is
    // unread under the socket's own lock, so no byte is let in twice.
    const qint64 allowed = fRateBase + fRateClock.elapsed() * fReadRate / 1000;
    socket().limitUnreadBytes(int(qBound<qint64>(0, allowed - fBytesRead, INT_MAX)));
}

// Does nothing unless a frame is pending, so each frame is counted and acknowledged at most once.
void ScreenViewer::completeFrame()
{
    if (!fFramePending)
        return;
    fFramePending = false;
    ++fCompleteFrames;
    if (fAcknowledge)
        sendAck();
}

bool ScreenViewer::handle(const ScreenMessage& aMessage)
{
    // Any message other than a chunk first closes the frame before it.
    if (aMessage.type != TypeFrameChunk)
        completeFrame();
    switch (aMessage.type) {
    case TypeFrameBegin:
        ++fFrames;
        fFrameTimes.append(fClock.elapsed());
        fFramePending = true;
        return true;
    case TypeFrameChunk: {
        QByteArray records = aMessage.payload;
        // A chunk after a frame that looked complete (its last chunk was large and the next one late) still
        // belongs to that frame.
        if (fFrames == 0)
            return fail(QStringLiteral("chunk before any frame"));
        if (!TMyEncryption::decryptData(fKeyHandle, records))
            return fail(QStringLiteral("chunk of %1 bytes that does not decrypt").arg(records.size()));
        ++fChunks;
        fChunkSizes.append(records.size());
        canvas().paint(records);
        fCanvasChanged = true;
        if (!canvas().errors().isEmpty())
            return fail(canvas().errors().join(QStringLiteral("; ")));
        // A chunk of 40960 bytes or fewer closes the frame; one of 40961 leaves it open for more.
        if (records.size() <= ChunkThreshold)
            completeFrame();
        return true;
    }
    case TypeNoFrame:
        ++fNoFrames;
        return true;
    case TypeHostMessage:
    case TypeHostData: {
        QByteArray plain;
        if (TSealedPayload::open(fKeyHandle, aMessage.payload, plain, MaxOpenedLength) != TSealedPayload::Ok)
            return fail(QStringLiteral("type %1 does not open").arg(aMessage.type));
        (aMessage.type == TypeHostMessage ? fHostMessages : fHostData).append(plain);
        return true;
    }
    default:
        // Unrecognised types are kept whole, for tests to inspect.
        fOthers.append(aMessage);
        return true;
    }
}

bool ScreenViewer::pumpUntil(const std::function<bool()>& aDone, int aTimeout)
{
    const QDeadlineTimer deadline(aTimeout);
    for (;;) {
        // The condition is checked before every read, so a condition already met returns without
        // reading.
        if (aDone())
            return true;
        if (deadline.hasExpired() || !fFailure.isEmpty() || !fSocket)
            return false;
        // Also while messages come without a pause: a large frame read at full speed through a small window can
        // take longer than the host waits for a word from its viewer.
        if (fKeepAliveMs > 0 && (!fSinceSent.isValid() || fSinceSent.elapsed() >= fKeepAliveMs))
            sendWord(8, 0);
        ScreenMessage message;
        // At a set rate a chunk takes a while to come in: a frame settles only after about two chunks' time.
        const int settleMs =
            fReadRate > 0 ? qMax(FrameSettleMs, int(2LL * ChunkThreshold * 1000 / fReadRate)) : FrameSettleMs;
        if (readMessage(message, qMin(remaining(deadline), fFramePending ? settleMs : SliceMs))) {
            if (!handle(message))
                return false;
            continue;
        }
        if (!fFailure.isEmpty())
            return false;
        // Nothing arrived within the wait, so a pending frame is taken as settled and complete.
        completeFrame();
        // The host's close reaches this socket through this thread's events.
        QCoreApplication::processEvents(QEventLoop::AllEvents, SliceMs);
        if (socket().isTerminated() || !socket().isConnected())
            return fail(QStringLiteral("the host closed the channel"));
    }
}

bool ScreenViewer::pumpUntilCanvas(const std::function<QImage()>& aReference, int aTimeout)
{
    // Forces a first comparison. After that the canvas is compared only when it has changed since
    // the last comparison and no frame is pending, so a half-painted frame is never matched.
    fCanvasChanged = true;
    return pumpUntil(
        [&] {
            if (!fCanvasChanged || !fCanvas || fFramePending)
                return false;
            fCanvasChanged = false;
            return fCanvas->equals(aReference());
        },
        aTimeout);
}

void ScreenViewer::pumpFor(int aMs)
{
    QElapsedTimer timer;
    timer.start();
    // The extra WaitTimeout lets the elapsed-time condition end the pump rather than the deadline;
    // a failure or a close still ends it early.
    pumpUntil([&] { return timer.elapsed() >= aMs; }, aMs + WaitTimeout);
}

bool ScreenViewer::sendRaw(const QByteArray& aBytes)
{
    // The keep-alive clock restarts even when there is no socket to write to.
    fSinceSent.start();
    return fSocket && socket().writeData(aBytes);
}

bool ScreenViewer::sendWord(qint32 aType)
{
    return sendRaw(TWireWriter(BigEndian).int32(aType).take());
}

bool ScreenViewer::sendWord(qint32 aType, qint32 aValue)
{
    return sendRaw(TWireWriter(BigEndian).int32(aType).int32(aValue).take());
}

bool ScreenViewer::sendPayload(qint32 aType, const QByteArray& aPayload)
{
    return sendRaw(TWireWriter(BigEndian).int32(aType).int32(aPayload.size()).bytes(aPayload).take());
}

QByteArray ScreenViewer::seal(const QByteArray& aPlain) const
{
    QByteArray sealed;
    TSealedPayload::seal(fKeyHandle, aPlain, sealed);
    return sealed;
}

QByteArray ScreenViewer::envelope(const QByteArray& aPlain) const
{
    QByteArray data = aPlain;
    TMyEncryption::encryptData(fKeyHandle, data);
    return data;
}

bool ScreenViewer::sendInput(const QList<TMyInputEvent>& aRecords)
{
    // Input records go as type 4, sealed under the session key.
    return sendPayload(4, seal(inputBlock(aRecords)));
}

bool ScreenViewer::sendMessage(qint32 aType, TMyMessage& aMessage)
{
    QByteArray document;
    aMessage.serialize(document);
    // Messages are serialized and then enveloped with encryptData, not sealed like input.
    return sendPayload(aType, envelope(document));
}

void ScreenViewer::stopReading()
{
    // A budget of 0 lets no more bytes in, so the host's writes back up.
    socket().setReadBudget(0);
}

void ScreenViewer::resumeReading()
{
    fReadRate = 0;
    // Clears any read rate as well; -1 lifts the budget entirely.
    socket().setReadBudget(-1);
}

void ScreenViewer::limitReceiveBuffers(int aBytes)
{
    socket().setDeviceReadBufferSize(aBytes);
}

void ScreenViewer::setReadRate(int aBytesPerSecond)
{
    if (aBytesPerSecond <= 0) {
        resumeReading();
        return;
    }
    fReadRate = aBytesPerSecond;
    // The base includes bytes already buffered, so they do not count against the new rate.
    fRateBase = fBytesRead + socket().unreadBytes();
    fRateClock.start();
    grantReadBudget();
    limitReceiveBuffers(RateBufferBytes);
}

bool ScreenViewer::closedByHost(int aTimeout)
{
    if (!fSocket)
        return true;
    // Reading is resumed fully so the host's last bytes can drain and its close can be seen.
    resumeReading();
    const QDeadlineTimer deadline(aTimeout);
    for (;;) {
        // Bytes the host sent before its close stay readable; they are dropped.
        QByteArray bytes;
        while (!socket().isTerminated() && socket().checkForDataOnSource(1))
            socket().readData(qMax(1, socket().unreadBytes()), bytes);
        if (socket().isTerminated() || !socket().isConnected())
            return true;
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, SliceMs);
        QThread::msleep(SliceMs);
    }
}

void ScreenViewer::close()
{
    // The pointer is cleared first; it may point into either owner that is reset next.
    fSocket = nullptr;
    fConnection.reset();
    fOwnSocket.reset();
}

bool takeOverWorkCall()
{
    QFile file(QStringLiteral("/proc/self/cmdline"));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Each /proc cmdline entry ends in a NUL, so the split leaves one empty trailing item, which
    // is removed.
    QList<QByteArray> arguments = file.readAll().split('\0');
    if (!arguments.isEmpty() && arguments.last().isEmpty())
        arguments.removeLast();
    if (!arguments.contains(QByteArrayLiteral("-work")))
        return false;
    // Replaces the current process with the host binary, keeping every other argument. _exit(127)
    // is reached only if execv fails.
    arguments[0] = hostBinary().toLocal8Bit();
    std::vector<char*> argv;
    for (QByteArray& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(argv.front(), argv.data());
    ::_exit(127);
}

ScreenTestUser::ScreenTestUser()
    : fEnv(std::make_unique<IsolatedEnv>())
{
    // Work processes started later inherit USER set to the isolated user.
    qputenv("USER", fEnv->user().toLocal8Bit());
    fMarker = std::make_unique<TAppInstanceThread>(
        TAppInstanceThread::correctMutexName(TAppInstanceThread::Mutex_QOV_User_Config + fEnv->user()),
        TAppInstanceThread::InstanceValue);
    // The marker thread is started only when the marker was created, and fReady reports that.
    fReady = fMarker->createMarker();
    if (fReady)
        fMarker->start();
}

ScreenTestUser::~ScreenTestUser()
{
    // The marker goes first, before the isolated environment.
    fMarker.reset();
}

ScreenDesk::ScreenDesk()
{
    // Uses the display named by DISPLAY; ownership moves to the raw pointer, which the destructor
    // closes.
    fDisplay = openTestDisplay(qEnvironmentVariable("DISPLAY")).release();
}

ScreenDesk::~ScreenDesk()
{
    DisplayCloser()(fDisplay);
}

QImage ScreenDesk::root() const
{
    return grabRootReference(fDisplay);
}

QList<TMyInputEvent> keyStroke(qint32 aVirtualKey)
{
    // A press record followed by its release.
    return {keyRecord(aVirtualKey, 0), keyRecord(aVirtualKey, TMyInputEvent::KeyUp)};
}

QStringList workEndpointIds()
{
    const QString prefix = QStringLiteral("qov_ipc_");
    QStringList ids;
    // QDir::System is included so that socket files are listed; each id is the name without the
    // "qov_ipc_" prefix.
    const QStringList names = QDir(TLocalEndpoint::folder()).entryList({prefix + QLatin1Char('*')}, QDir::System | QDir::Files);
    for (const QString& name : names)
        ids.append(name.mid(prefix.size()));
    return ids;
}

QList<qint64> workProcessPids(qint64 aRoot)
{
    QList<qint64> pids;
    for (const qint64 pid : descendantPids(aRoot)) {
        // Only descendants whose arguments include "-work" are kept.
        if (processArguments(pid).contains(QStringLiteral("-work")))
            pids.append(pid);
    }
    return pids;
}

QStringList workProcessIds(qint64 aRoot)
{
    QStringList ids;
    for (const qint64 pid : workProcessPids(aRoot)) {
        const QStringList arguments = processArguments(pid);
        const int at = arguments.indexOf(QStringLiteral("-ipc"));
        // The id is the argument after "-ipc"; a process without one contributes nothing.
        if (at >= 0 && at + 1 < arguments.size())
            ids.append(arguments.at(at + 1));
    }
    return ids;
}

QList<THostSessionMode*> sessionModes(THostSession& aSession)
{
    // The list is copied under the session's mutex, but the modes it points to are not protected
    // after return.
    QMutexLocker lock(aSession.mutex());
    return aSession.modes;
}

void paintRootNoise(Display* aDisplay, const QRect& aRect, quint32 aSeed, quint32 aMask)
{
    const int screen = DefaultScreen(aDisplay);
    const size_t bytes = size_t(aRect.width()) * size_t(aRect.height()) * 4;
    auto* data = static_cast<char*>(malloc(bytes));
    auto* pixels = reinterpret_cast<quint32*>(data);
    // The same seed gives the same pixels on every run; aMask then clears bits in every pixel.
    QRandomGenerator(aSeed).fillRange(pixels, bytes / 4);
    for (size_t i = 0; i < bytes / 4; ++i)
        pixels[i] &= aMask;
    // The image is 24-bit depth at 32 bits per pixel, so four bytes per pixel, which matches the
    // size of the malloc.
    XImage* image = XCreateImage(aDisplay, DefaultVisual(aDisplay, screen), 24, ZPixmap, 0, data,
                                 unsigned(aRect.width()), unsigned(aRect.height()), 32, 0);
    GC gc = XCreateGC(aDisplay, RootWindow(aDisplay, screen), 0, nullptr);
    XPutImage(aDisplay, RootWindow(aDisplay, screen), gc, image, 0, 0, aRect.x(), aRect.y(), unsigned(aRect.width()),
              unsigned(aRect.height()));
    XFreeGC(aDisplay, gc);
    XDestroyImage(image); // frees the pixels too
    // Waits until the server has drawn the pixels, so a grab made next sees them.
    XSync(aDisplay, False);
}

} // namespace qovtest
