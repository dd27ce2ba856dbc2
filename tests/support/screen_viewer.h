// A test viewer of the screen channel: it opens the channel as a viewer would, reads the host's messages,
// rebuilds the screen from the frames, acknowledges them or not, and sends input, messages and data.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "rsp_classes.h"
#include "input_record.h"

class TAppInstanceThread;
class THostSession;
class THostSessionMode;
class TMyMessage;
class TMySocketBase;
typedef struct _XDisplay Display;

namespace qovtest {

class FrameCanvas;
class IsolatedEnv;
class ViewerConnection;
struct ViewerLogon;

// One message of the host on the screen channel; for types 2, 13 and 14 the payload is the envelope.
struct ScreenMessage
{
    qint32 type = 0;
    QByteArray payload;
};

// The viewer's end of one screen channel, on a socket thread of its own; every wait has a bound and none needs
// this thread's event loop. Integers are big-endian except the opening's two 64-bit lengths (little-endian).
class ScreenViewer
{
public:
    // The opening, step by step; open() stops after the step it is given.
    enum Step {
        Connected,      // preamble and session-id line sent
        Proven,         // the session-key proof passed and acknowledged
        AccessAnswered, // the int32 1 read
        ZeroRead,       // the int32 0 read
        ParametersRead, // the session parameters read
        Open,           // the reply sent: the channel's own traffic begins
    };
    static constexpr qint32 TypeFrameChunk = 2;
    static constexpr qint32 TypeNoFrame = 3;
    static constexpr qint32 TypeFrameBegin = 12;
    static constexpr qint32 TypeHostMessage = 13;
    static constexpr qint32 TypeHostData = 14;
    static constexpr int WaitTimeout = 10000;

    ScreenViewer(quint16 aPort, const ViewerLogon& aLogon, const QString& aLocalAddress = QStringLiteral("127.0.0.1"));
    // The session of an in-process host: its key is taken from the key registry.
    ScreenViewer(quint16 aPort, const QString& aSessionId, quint32 aKeyHandle);
    // The viewer's end of a channel already past its opening, on aSocket, for a screen of aScreen.
    ScreenViewer(std::unique_ptr<TMySocketBase> aSocket, quint32 aKeyHandle, const QSize& aScreen);
    ~ScreenViewer();
    ScreenViewer(const ScreenViewer&) = delete;
    ScreenViewer& operator=(const ScreenViewer&) = delete;

    // The reply to the session parameters: its announced length and the bytes that follow (by default a short
    // text of the viewer's own).
    void setReply(qint64 aLength, const QByteArray& aBytes);
    // Frames are acknowledged with type 12 once complete (the default), or never.
    void setAcknowledge(bool aAcknowledge) { fAcknowledge = aAcknowledge; }
    // While pumping, a viewer that has sent nothing for aMs sends a type 8 (which the host reads and ignores), so
    // that a still screen does not end the channel at the host's read time-out; 0 (the default) sends none.
    void setKeepAlive(int aMs) { fKeepAliveMs = aMs; }

    bool open(Step aLast = Open);
    QString failure() const { return fFailure; }
    const TXmlRspConfigMsg& parameters() const { return fParameters; }
    quint32 keyHandle() const { return fKeyHandle; }

    // The next message of the host, within aTimeout.
    bool readMessage(ScreenMessage& aMessage, int aTimeout = WaitTimeout);
    // Reads and handles messages (frames painted, acknowledged when set; messages and data opened) until aDone
    // holds; false when the time ran out, the channel ended or a message was wrong (see failure()).
    bool pumpUntil(const std::function<bool()>& aDone, int aTimeout = WaitTimeout);
    // Pumps until the canvas shows exactly what aReference() returns, looked at after each frame.
    bool pumpUntilCanvas(const std::function<QImage()>& aReference, int aTimeout = WaitTimeout);
    // Reads and handles whatever comes for aMs.
    void pumpFor(int aMs);

    FrameCanvas& canvas();
    int frames() const { return fFrames; }           // type 12 seen
    int completeFrames() const { return fCompleteFrames; }
    int chunks() const { return fChunks; }
    int noFrames() const { return fNoFrames; }
    // Every byte of the host's messages read so far, headers included.
    qint64 bytesRead() const { return fBytesRead; }
    // Milliseconds since open() at which each frame began.
    const QList<qint64>& frameTimes() const { return fFrameTimes; }
    // Plain size of every chunk received.
    const QList<int>& chunkSizes() const { return fChunkSizes; }
    const QList<QByteArray>& hostMessages() const { return fHostMessages; } // 13, opened
    const QList<QByteArray>& hostData() const { return fHostData; }         // 14, opened
    QList<ScreenMessage> takeOtherMessages() { return std::exchange(fOthers, {}); }

    // Viewer to host.
    bool sendInput(const QList<TMyInputEvent>& aRecords);
    bool sendWord(qint32 aType);
    bool sendWord(qint32 aType, qint32 aValue);
    bool sendPayload(qint32 aType, const QByteArray& aPayload);
    bool sendAck() { return sendWord(TypeFrameBegin); }
    bool sendMessage(qint32 aType, TMyMessage& aMessage);
    bool sendRaw(const QByteArray& aBytes);
    // The envelope of the zlib stream of aPlain under the session key, as types 4 and the host's 13 and 14 carry.
    QByteArray seal(const QByteArray& aPlain) const;
    QByteArray envelope(const QByteArray& aPlain) const;

    // Before open(): the channel's connection is made as over a slow line, with a system receive buffer of about
    // aBytes and segments of an Ethernet frame's size, both set before it connects. A viewer that then reads slowly
    // or not at all soon closes the TCP window on the host, so its pace reaches the host by flow control. (A buffer
    // cut under a flowing connection does not do that: the window already offered stays, and the system drops
    // what it then has no room for, which the host's congestion control takes for a lossy line.)
    void setLineBuffer(int aBytes) { fLineBuffer = aBytes; }
    // The socket stops taking bytes from the system (what the host writes then piles up), or takes them again.
    void stopReading();
    void resumeReading();
    // The socket device reads at most aBytes ahead of the viewer, in this process.
    void limitReceiveBuffers(int aBytes);
    // From now on the viewer takes at most aBytesPerSecond from its socket, a little every tick, its device reading
    // little ahead; 0 takes everything again.
    void setReadRate(int aBytesPerSecond);
    // True when the host has closed the channel within aTimeout; what it sent before is read and dropped.
    bool closedByHost(int aTimeout = WaitTimeout);
    void close();
    TMySocketBase& socket();

private:
    bool fail(const QString& aWhy);
    bool handle(const ScreenMessage& aMessage);
    void completeFrame();
    // The next message at the read rate, within aWaitMs.
    bool readThrottled(ScreenMessage& aMessage, int aWaitMs);
    // Lets the socket take what the rate allows by now.
    void grantReadBudget();
    // The next message only as far as its bytes are already in, so that no read waits for bytes that the rate has
    // not let in yet; aWhole once the message is complete.
    bool takeBuffered(ScreenMessage& aMessage, bool& aWhole);
    // The length of a type 2, 13 or 14 message, read and checked.
    bool readPayloadLength(qint32 aType, qint32& aLength);

    quint16 fPort;
    QString fSessionId;
    QByteArray fSessionKey;
    QString fLocalAddress;
    quint32 fKeyHandle = 0;
    std::unique_ptr<ViewerConnection> fConnection;
    std::unique_ptr<TMySocketBase> fOwnSocket;
    TMySocketBase* fSocket = nullptr;
    qint64 fReplyLength = 0;
    bool fReplyLengthSet = false;
    QByteArray fReply;
    bool fAcknowledge = true;
    int fLineBuffer = 0; // the system's receive buffer, set before connecting; 0 leaves the system's own
    int fReadRate = 0;
    QElapsedTimer fRateClock;
    qint64 fRateBase = 0; // bytes read and buffered when the rate was set
    bool fPartial = false; // a message whose type has been taken, and maybe its length
    ScreenMessage fPartialMessage;
    qint32 fPartialLength = -1;
    int fKeepAliveMs = 0;
    QElapsedTimer fSinceSent;
    QString fFailure;
    TXmlRspConfigMsg fParameters;
    std::unique_ptr<FrameCanvas> fCanvas;
    QElapsedTimer fClock;
    bool fFramePending = false;
    bool fCanvasChanged = false;
    int fFrames = 0;
    int fCompleteFrames = 0;
    int fChunks = 0;
    int fNoFrames = 0;
    qint64 fBytesRead = 0;
    QList<qint64> fFrameTimes;
    QList<int> fChunkSizes;
    QList<QByteArray> fHostMessages;
    QList<QByteArray> fHostData;
    QList<ScreenMessage> fOthers;
};

// A test program that runs a host module in process starts its work processes from its own file: the real
// program takes such a call over ("-work" "-ipc" id) in the same process, before the test's main runs, so the child
// is the program itself. Returns false for every other call; a call that cannot be taken over ends at once.
bool takeOverWorkCall();

// The user of the work processes that a test starts: USER of this process (and so of its children) and the user's
// settings marker, kept alive while the object lives, without which a work process soon ends by itself.
class ScreenTestUser
{
public:
    ScreenTestUser();
    ~ScreenTestUser();
    ScreenTestUser(const ScreenTestUser&) = delete;
    ScreenTestUser& operator=(const ScreenTestUser&) = delete;
    bool isReady() const { return fReady; }
    const IsolatedEnv& env() const { return *fEnv; }

private:
    std::unique_ptr<IsolatedEnv> fEnv;
    std::unique_ptr<TAppInstanceThread> fMarker;
    bool fReady = false;
};

// What screen tests keep for their whole run: a connection to the test's display, which keeps the server from
// resetting between work processes and draws on the root, and the user of the work processes.
class ScreenDesk
{
public:
    ScreenDesk();
    ~ScreenDesk();
    ScreenDesk(const ScreenDesk&) = delete;
    ScreenDesk& operator=(const ScreenDesk&) = delete;
    bool isReady() const { return fDisplay && fUser.isReady(); }
    Display* display() const { return fDisplay; }
    // The root as the server holds it.
    QImage root() const;

private:
    Display* fDisplay = nullptr;
    ScreenTestUser fUser;
};

// A key pressed and let go, as a viewer sends it.
QList<TMyInputEvent> keyStroke(qint32 aVirtualKey);

// The ids of the work-process endpoints in this process's temporary folder, as their files show them: a process
// that serves one has listened, and the file of one that was killed stays.
QStringList workEndpointIds();

// The work processes below aRoot: their process ids, and their "-ipc" ids.
QList<qint64> workProcessPids(qint64 aRoot);
QStringList workProcessIds(qint64 aRoot);

// The modes that a session lists now (its screen channels).
QList<THostSessionMode*> sessionModes(THostSession& aSession);

// Puts a picture on the root that compresses hardly at all: noise from aSeed over aRect. Each pixel keeps only the
// bits of aMask, so a mask of fewer bits gives noise that compresses by about as much.
void paintRootNoise(Display* aDisplay, const QRect& aRect, quint32 aSeed, quint32 aMask = 0xffffffff);

} // namespace qovtest

// Runs a fixture step that verifies as it goes; the test ends at the first step that failed.
#define QOV_STEP(aCall)                                                                                                \
    do {                                                                                                               \
        aCall;                                                                                                         \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)

// The main of a test whose in-process host starts work processes: such a call runs the real program.
#define QOV_SCREEN_TEST_MAIN(TestObject)                                                                               \
    [[maybe_unused]] static const bool qovWorkCallTakenOver = qovtest::takeOverWorkCall();                             \
    QOV_STARTUP_TEST_MAIN(TestObject)
