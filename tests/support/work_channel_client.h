// The host's end of the work-process channel for tests: a blocking client, a started work process, and a canvas
// that frame records paint.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QLocalSocket>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>

#include <memory>

#include "input_record.h"

class TXmlRspConfigMsg;
typedef struct _XDisplay Display;

namespace qovtest {

class IsolatedEnv;
class StartedProgram;

// One connection to a work process, driven from the test's thread with blocking calls (no event loop needed).
// Every integer is written and read big-endian, as the channel has it; the bytes are built here, independently
// of the program's own reader and writer.
class WorkChannelClient
{
public:
    static constexpr int DefaultTimeout = 10000;

    WorkChannelClient() = default;
    ~WorkChannelClient();
    WorkChannelClient(const WorkChannelClient&) = delete;
    WorkChannelClient& operator=(const WorkChannelClient&) = delete;

    bool connectTo(const QString& aIpcId, int aTimeout = DefaultTimeout);
    void close();
    // True once the work process has closed the connection (within aTimeout); bytes it sent before stay readable.
    bool waitForClosed(int aTimeout);
    bool isClosed() const { return fSocket.state() == QLocalSocket::UnconnectedState; }
    // Bytes received and not read yet.
    qint64 unread() const { return fSocket.bytesAvailable(); }

    bool writeRaw(const QByteArray& aBytes);
    bool writeWord(qint32 aValue);
    bool writeBlock(const QByteArray& aBlock);
    bool writeRecord(qint32 aKind, const QByteArray& aBlock);
    bool readWord(qint32& aValue, int aTimeout = DefaultTimeout);
    bool readBlock(QByteArray& aBlock, int aTimeout = DefaultTimeout);

    // Command 5: the session parameters, answered with the int32 0.
    bool requestTerminalInfo(TXmlRspConfigMsg& aConfig, int aTimeout = DefaultTimeout);
    // Command 3 with the nonce, a default session-parameter document and a viewer version record.
    bool openScreenStream(quint32 aNonce);
    // Reads the next screen-stream record; kinds 1 to 3 carry a block, acknowledged with 1 when aAck.
    bool readScreenRecord(qint32& aKind, QByteArray& aBlock, int aTimeout = DefaultTimeout, bool aAck = true);
    // Command 4 with the nonce.
    bool openInputStream(quint32 aNonce);
    // An input-stream record with a block, and its answer (the length echoed).
    bool sendInput(qint32 aKind, const QByteArray& aBlock, qint32& aAnswer, int aTimeout = DefaultTimeout);
    // A keep-alive answered with 7: the stream is alive and has read everything sent before.
    bool keepAlive(int aTimeout = DefaultTimeout);

    static QByteArray defaultConfigDocument();
    static QByteArray viewerVersionDocument();

private:
    bool readExact(qint64 aCount, QByteArray& aBytes, int aTimeout);
    QLocalSocket fSocket;
};

// The "-work" "-ipc" id role started for one isolated user on a given display; ready once its endpoint exists.
class WorkProcess
{
public:
    WorkProcess(const IsolatedEnv& aEnv, const QString& aDisplay,
                const QProcessEnvironment& aExtra = QProcessEnvironment());
    ~WorkProcess();
    QString ipcId() const { return fIpcId; }
    StartedProgram& program() { return *fProgram; }
    bool waitReady(int aTimeout = WorkChannelClient::DefaultTimeout);

private:
    QString fIpcId;
    std::unique_ptr<StartedProgram> fProgram;
};

// The viewer's picture: starts transparent black, which no captured pixel equals, and takes the frame records of
// each screen-stream block.
class FrameCanvas
{
public:
    explicit FrameCanvas(const QSize& aScreen);
    // Paints every record of the block; what is wrong with a record goes to errors().
    void paint(const QByteArray& aFrames);
    const QImage& image() const { return fCanvas; }
    QStringList errors() const { return fErrors; }
    QList<QRect> takeRects();
    // Raw 32-bit words, alpha included.
    bool equals(const QImage& aReference) const;

private:
    QImage fCanvas;
    QStringList fErrors;
    QList<QRect> fRects;
};

// Input records as a viewer sends them.
TMyInputEvent mouseRecord(qint32 aFlags, quint32 aX = 0, quint32 aY = 0);
TMyInputEvent wheelRecord(qint32 aDelta);
TMyInputEvent keyRecord(qint32 aCode, qint32 aFlags, qint32 aType = TMyInputEvent::Keyboard);
QByteArray inputBlock(const QList<TMyInputEvent>& aRecords);

// One key or button event as a desktop application receives it.
struct SeenInput
{
    bool key = false;      // a key event, else a button event
    bool press = false;
    unsigned detail = 0;   // key code or button
    unsigned state = 0;    // modifier and button state at the event
    unsigned long keysym = 0;

    bool operator==(const SeenInput& aOther) const;
};
// For test failure messages.
char* toString(const SeenInput& aSeen);

// A client of its own on the display with a focused window over the whole root: it receives the key and button
// events that replayed input produces, and asks the server for the pointer and the keys held.
class InputListener
{
public:
    explicit InputListener(const QString& aDisplay);
    ~InputListener();
    InputListener(const InputListener&) = delete;
    InputListener& operator=(const InputListener&) = delete;

    bool ok() const { return fDisplay != nullptr; }
    Display* display() const { return fDisplay; }
    // Reads every event that has arrived; returns all events seen so far.
    const QList<SeenInput>& events();
    void forget();
    QPoint pointer() const;
    // Buttons 1 to 5 held, as a bit per button (bit 1 for button 1).
    unsigned buttonsDown() const;
    QList<unsigned> keysDown() const;
    // Lets go, through XTest, of every key and button the server holds down: a test that failed may leave some.
    void releaseAll();
    // The key code's keysyms, empty columns left out.
    QList<unsigned long> mapping(unsigned aKeycode) const;

private:
    Display* fDisplay = nullptr;
    unsigned long fWindow = 0;
    QList<SeenInput> fEvents;
};

} // namespace qovtest
