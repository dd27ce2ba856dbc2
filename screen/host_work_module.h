// The work process's module: serves the work-process channel of one screen channel.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSize>
#include <QString>

#include <functional>

#include "control_session_manager.h"
#include "instance_watch.h"
#include "ipc_manager.h"
#include "ipc_server.h"
#include "work_channel.h"

class TIpcChannel;
class TMySocketBase;
class TScreenCapture;
class TScreenEvent;

class THostWorkModule : public QObject
{
    Q_OBJECT
public:
    // How long an input stream waits for its screen stream to list their session.
    static constexpr int InputSessionWaitMs = 3000;
    // How long the screen stream waits for a frame before it reports an idle screen.
    static constexpr int FrameWaitMs = 500;
    // The longest the screen stream waits for the capture's first pass before it serves.
    static constexpr int CaptureFirstPassWaitMs = 1000;
    // The process's exit code when it cannot listen on its endpoint.
    static constexpr int NoEndpointExitCode = 1;

    explicit THostWorkModule(QObject* aParent = nullptr);
    // Stops the instance watch and every stream, and waits until each link has ended.
    ~THostWorkModule() override;

    void setIpcId(const QString& aIpcId) { fIpcId = aIpcId; }
    QString ipcId() const { return fIpcId; }
    // Listens on the endpoint, starts the instance watch and tells the parent, when it asked to be told, that the
    // endpoint is served. When listening fails the process ends, with NoEndpointExitCode, as soon as its event loop
    // runs: it tells its parent why, or, with no parent that asked, writes it.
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
    void serveInputStream(TIpcChannel& aChannel, TWorkChannel& aStream, TControlSession& aSession,
                          TScreenEvent& aEvent);
    bool handleInputRecord(TWorkChannel& aStream, TControlSession& aSession, TScreenEvent& aEvent,
                           const TInputStreamRecord& aRecord, const std::function<bool()>& aEnded);

    TIpcManager fIpcManager;
    TIpcServer fServer;
    QString fIpcId;
    TControlSessionManager fSessionManager;
    TInstanceWatch fInstanceWatch;
    TIpcAcceptedLinks fLinks { fIpcManager };
};
