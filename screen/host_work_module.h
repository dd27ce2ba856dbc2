// The work process's module: serves the work-process channel of one screen channel, and the channel's wire format.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSize>
#include <QString>

#include "control_session_manager.h"
#include "instance_watch.h"
#include "ipc_manager.h"
#include "ipc_server.h"

class TIpcChannel;
class TMySocketBase;
class TScreenCapture;
class TScreenEvent;

// One input-stream record as read: its kind and, for the kinds that carry one, the block.
struct TInputStreamRecord
{
    qint32 kind = 0;
    // Kinds 1, 2 and 3 with a block of at least one byte; such a record is answered with its length.
    bool hasBlock = false;
    QByteArray block;
};

// The work-process channel on one connection: the command word, then records of big-endian 32-bit words and
// length-prefixed blocks. Each write goes out whole, so the socket never carries half a record.
class TWorkChannel
{
public:
    // The word that opens a connection (host to work process).
    enum TCommand : quint32 { ScreenStream = 3, InputStream = 4, TerminalSessionInfo = 5 };
    // Screen-stream records (work process to host); kinds 1 to 3 are acknowledged with the int32 1.
    enum TScreenKind : qint32 { ScreenIdle = 0, ScreenFrames = 1, ScreenViewerData = 2, ScreenHostMessage = 3 };
    // Input-stream records (host to work process); kinds 1 to 3 are answered with their length, 7 with 7.
    enum TInputKind : qint32 { InputRecords = 1, InputViewerData = 2, InputHostMessage = 3, InputKeepAlive = 7 };
    static constexpr qint32 ScreenAck = 1;
    // The longest block of frame records or input records accepted, and the longest record document.
    static constexpr qint32 MaxBlockLength = 104857600;
    static constexpr qint32 MaxDocumentLength = 1048576;

    explicit TWorkChannel(TMySocketBase& aSocket) : fSocket(aSocket) {}

    bool readWord(qint32& aValue);
    bool readWord(quint32& aValue);
    bool writeWord(qint32 aValue);
    // A length of aMinLength to aMaxLength, then that many bytes; any other length fails with nothing more read.
    bool readBlock(QByteArray& aBlock, qint32 aMinLength, qint32 aMaxLength);
    bool writeBlock(const QByteArray& aBlock);
    // A kind followed by a length-prefixed block.
    bool writeRecord(qint32 aKind, const QByteArray& aBlock);
    // The next input-stream record. A negative length, or one past MaxBlockLength, fails: the host never sends one,
    // and the stream cannot be read on after it.
    bool readInputRecord(TInputStreamRecord& aRecord);

private:
    TMySocketBase& fSocket;
};

class THostWorkModule : public QObject
{
    Q_OBJECT
public:
    // Lookups of an input stream's session, and the pause between two.
    static constexpr int InputSessionLookups = 6;
    static constexpr int InputSessionLookupPauseMs = 500;
    // How long the screen stream waits for a frame before it reports an idle screen.
    static constexpr int FrameWaitMs = 500;
    static constexpr int CaptureStartPauseMs = 200;

    explicit THostWorkModule(QObject* aParent = nullptr);
    // Stops the instance watch and every stream, and waits until each link has ended.
    ~THostWorkModule() override;

    void setIpcId(const QString& aIpcId) { fIpcId = aIpcId; }
    QString ipcId() const { return fIpcId; }
    void init();
    bool initIPC(const QString& aIpcId);
    void startInstanceControlThread();

    // The root window in device pixels: the screen size that frame records carry, whatever Qt's scaling.
    static QSize screenSize();

protected slots:
    void newIpcConnectionHandler(quintptr aSocketDescriptor);
    void disconnectChannelHandler(TIpcChannel& aChannel);
    void processIpcHandler(TIpcChannel& aChannel);
    void processIpcScreen(TIpcChannel& aChannel);
    void processIpcInput(TIpcChannel& aChannel);
    void processIpcTeminalSessionInfo(TIpcChannel& aChannel);

private:
    // Screen stream, after its opening: frames and idle reports until the capture ends or a stream stops.
    void serveScreenStream(TIpcChannel& aChannel, TWorkChannel& aStream, TControlSession& aSession);
    bool sendResponses(TWorkChannel& aStream, TControlSession& aSession);
    bool sendFrames(TWorkChannel& aStream, TControlSession& aSession, TScreenCapture& aCapture);
    // Input stream: the session of the nonce, looked up until the screen stream has made it; null when none came.
    TControlSessionPtr findControlSession(TIpcChannel& aChannel, int aNonce);
    void serveInputStream(TIpcChannel& aChannel, TWorkChannel& aStream, TControlSession& aSession,
                          TScreenEvent& aEvent);
    bool handleInputRecord(TWorkChannel& aStream, TControlSession& aSession, TScreenEvent& aEvent,
                           const TInputStreamRecord& aRecord);

    TIpcManager fIpcManager;
    TIpcServer fServer;
    QString fIpcId;
    TControlSessionManager fSessionManager;
    TInstanceWatch fInstanceWatch;
    TIpcAcceptedLinks fLinks { fIpcManager };
};
