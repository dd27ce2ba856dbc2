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
    // Lookups of an input stream's session, and the pause between two.
    static constexpr int InputSessionLookups = 6;
    static constexpr int InputSessionLookupPauseMs = 500;
    // How long the screen stream waits for a frame before it reports an idle screen.
    static constexpr int FrameWaitMs = 500;
    static constexpr int CaptureStartPauseMs = 200;
    // The process's exit code when it cannot listen on its endpoint.
    static constexpr int NoEndpointExitCode = 1;

    explicit THostWorkModule(QObject* aParent = nullptr);
    // Stops the instance watch and every stream, and waits until each link has ended.
    ~THostWorkModule() override;

    void setIpcId(const QString& aIpcId) { fIpcId = aIpcId; }
    QString ipcId() const { return fIpcId; }
    // Listens on the endpoint, starts the instance watch and tells the parent, when it asked to be told, that the
    // endpoint is served. When listening fails the process ends, with NoEndpointExitCode, as soon as its event loop
    // runs, and says nothing.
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
                           const TInputStreamRecord& aRecord, const std::function<bool()>& aEnded);

    TIpcManager fIpcManager;
    TIpcServer fServer;
    QString fIpcId;
    TControlSessionManager fSessionManager;
    TInstanceWatch fInstanceWatch;
    TIpcAcceptedLinks fLinks { fIpcManager };
};
