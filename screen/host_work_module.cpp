// The work process: its endpoint, the three commands of the work-process channel, and the marker watch.
#include "host_work_module.h"

#include <QCoreApplication>
#include <QDebug>
#include <QScopeGuard>
#include <QThread>

#include <memory>

#include "common_utils.h"
#include "global_const.h"
#include "ipc_channel.h"
#include "ipc_socket.h"
#include "process_utils_base.h"
#include "rsp_classes.h"
#include "screen_capture_x11.h"
#include "screen_event_x11.h"
#include "xserver_pixel_buffer.h"

#include <X11/Xlib.h>

// ---------------------------------------------------------------------------------------------------------------
THostWorkModule::THostWorkModule(QObject* aParent)
    : QObject(aParent)
{
}

THostWorkModule::~THostWorkModule()
{
    // The watch may be in the middle of a probe: it is awaited last, while the streams end.
    fInstanceWatch.requestStop();
    fServer.close();
    // Every stream ends: sessions stop (their connections end), then each link is asked to end and awaited.
    fSessionManager.stopControlSessions();
    fIpcManager.closeAllChannelsAndWait();
    fLinks.freeAll();
    fInstanceWatch.wait();
}

void THostWorkModule::init()
{
    if (!initIPC(fIpcId)) {
        // The endpoint is taken (by another user, say) or cannot be made: this process would serve nobody, and the
        // host's screen threads would go on knocking at whatever holds the name. It ends as soon as its event loop
        // runs, and the host starts another under a new id. The host that started it hears why and says so once
        // for all its tries; only a process that nobody asked writes it here. The cause names no id, so that one
        // cause of many tries reads the same.
        const QString detail = fServer.errorString();
        const QString cause = QStringLiteral("cannot listen on its endpoint: %1")
                                  .arg(detail.isEmpty() ? QStringLiteral("the name is taken") : detail);
        if (!TChildProcessBase::announceNotReady(cause)) {
            qDebug() << "Error initIPC (work)";
            qWarning().noquote() << QStringLiteral("Work process %1: cannot listen on %2; ending")
                                        .arg(fIpcId, TCommonUtils::ipcEndpointName(fIpcId));
        }
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [] { QCoreApplication::exit(NoEndpointExitCode); }, Qt::QueuedConnection);
        return;
    }
    startInstanceControlThread();
    // The endpoint is served from now on: the host that started this process may ask for the session parameters.
    TChildProcessBase::announceReady();
}

bool THostWorkModule::initIPC(const QString& aIpcId)
{
    connect(&fServer, &TIpcServer::processNewConnection, this, &THostWorkModule::newIpcConnectionHandler,
            Qt::DirectConnection);
    connect(&fIpcManager, &TIpcManager::process, this, &THostWorkModule::processIpcHandler, Qt::DirectConnection);
    return fServer.listen(TCommonUtils::ipcEndpointName(aIpcId));
}

void THostWorkModule::startInstanceControlThread()
{
    fInstanceWatch.start(QThread::InheritPriority);
}

QSize THostWorkModule::screenSize()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return QSize();
    QRect root;
    const bool measured = TXServerPixelBuffer::getWindowRect(display, DefaultRootWindow(display), root, nullptr);
    XCloseDisplay(display);
    return measured ? root.size() : QSize();
}

void THostWorkModule::newIpcConnectionHandler(quintptr aSocketDescriptor)
{
    fLinks.adopt(qintptr(aSocketDescriptor), [this](TIpcChannel& aChannel) { disconnectChannelHandler(aChannel); });
}

void THostWorkModule::disconnectChannelHandler(TIpcChannel& aChannel)
{
    fIpcManager.removeChannel(&aChannel);
}

void THostWorkModule::processIpcHandler(TIpcChannel& aChannel)
{
    TIpcSocket* socket = aChannel.currentSocket();
    if (!socket)
        return;
    // One command per connection: the connection ends with its handler.
    const auto endConnection = qScopeGuard([socket] { socket->myTerminate(); });
    TWorkChannel stream(*socket);
    quint32 command = 0;
    if (!stream.readWord(command))
        return;
    switch (command) {
    case TWorkChannel::ScreenStream:
        processIpcScreen(aChannel);
        break;
    case TWorkChannel::InputStream:
        processIpcInput(aChannel);
        break;
    case TWorkChannel::TerminalSessionInfo:
        processIpcTeminalSessionInfo(aChannel);
        break;
    default:
        break;
    }
}

void THostWorkModule::processIpcTeminalSessionInfo(TIpcChannel& aChannel)
{
    TWorkChannel stream(*aChannel.currentSocket());
    TXmlRspConfigMsg config;
    const QSize size = screenSize();
    config.screen_width = static_cast<quint32>(qMax(size.width(), 0));
    config.screen_height = static_cast<quint32>(qMax(size.height(), 0));
    QByteArray document;
    config.serialize(document);
    qint32 answer = 0;
    if (stream.writeBlock(document))
        stream.readWord(answer);
}

// ---------------------------------------------------------------------------------------------------------------
void THostWorkModule::processIpcScreen(TIpcChannel& aChannel)
{
    TIpcSocket& socket = *aChannel.currentSocket();
    TWorkChannel stream(socket);
    quint32 nonce = 0;
    QByteArray config;
    QByteArray version;
    // The session parameters are read past; the viewer's version goes to the injection thread.
    if (!stream.readWord(nonce) || !stream.readBlock(config, 1, TWorkChannel::MaxDocumentLength)
        || !stream.readBlock(version, 1, TWorkChannel::MaxDocumentLength))
        return;

    auto capture = std::make_unique<TScreenCaptureX11>();
    const auto session = std::make_shared<TControlSession>(static_cast<int>(nonce));
    session->fCapture = capture.get();
    session->fVersion.unSerialize(version);
    session->attachScreen(socket);

    // Everything of the session ends here: its input stream, then the injection thread, then the capture.
    const auto teardown = qScopeGuard([&] {
        session->requestStop();
        session->awaitInputGone();
        session->endInjection();
        capture->requestStop();
        capture->wait();
        session->fCapture = nullptr;
        capture.reset();
        session->detachScreen();
        fSessionManager.deleteControlSession(session);
    });
    // Started before the session is listed: an input stream that finds the session finds its capture running.
    capture->start(QThread::InheritPriority);
    fSessionManager.createControlSession(session);
    // The first records to go are the whole screen of the capture's first pass.
    capture->awaitFirstPass(CaptureFirstPassWaitMs, session->stopSignal());
    if (!session->isStopRequested())
        serveScreenStream(aChannel, stream, *session);
}

void THostWorkModule::serveScreenStream(TIpcChannel& aChannel, TWorkChannel& aStream, TControlSession& aSession)
{
    TScreenCapture& capture = *aSession.fCapture;
    while (capture.isRunning() && !aSession.isStopRequested() && !aChannel.isTerminateRequested()) {
        if (!sendResponses(aStream, aSession) || !sendFrames(aStream, aSession, capture))
            return;
    }
}

bool THostWorkModule::sendResponses(TWorkChannel& aStream, TControlSession& aSession)
{
    for (;;) {
        const std::unique_ptr<TMyMessage> msg(aSession.fResponseQueue.takeOutMsg());
        if (!msg)
            return true;
        QByteArray document;
        msg->serialize(document);
        qint32 ack = 0;
        if (!aStream.writeRecord(TWorkChannel::ScreenViewerData, document) || !aSession.awaitHostAnswer()
            || !aStream.readWord(ack))
            return false;
    }
}

bool THostWorkModule::sendFrames(TWorkChannel& aStream, TControlSession& aSession, TScreenCapture& aCapture)
{
    QByteArray frames;
    const bool ready = aCapture.takeFrames(frames, FrameWaitMs, aSession.stopSignal());
    if (aSession.isStopRequested())
        return false;
    if (!ready)
        return aStream.writeWord(TWorkChannel::ScreenIdle);
    if (frames.isEmpty())
        return true;
    qint32 ack = 0;
    return aStream.writeRecord(TWorkChannel::ScreenFrames, frames) && aSession.awaitHostAnswer()
        && aStream.readWord(ack);
}

// ---------------------------------------------------------------------------------------------------------------
void THostWorkModule::processIpcInput(TIpcChannel& aChannel)
{
    TIpcSocket& socket = *aChannel.currentSocket();
    TWorkChannel stream(socket);
    quint32 nonce = 0;
    if (!stream.readWord(nonce))
        return;
    // The host opens both streams at once: this one may come before the screen stream has listed the session.
    const TControlSessionPtr session = fSessionManager.awaitControlSession(static_cast<int>(nonce), InputSessionWaitMs);
    if (!session || !session->attachInput(socket))
        return;
    // While this stream holds the session, its threads stay (the screen stream awaits this stream's end). What
    // this stream queued is still replayed after it ends; the session's end alone drops it.
    const auto leave = qScopeGuard([&] { session->detachInput(socket); });
    TScreenEvent* event = session->injection([&session] {
        return std::make_unique<TScreenEventX11>(session->fVersion, *session->fCapture, session->fResponseQueue,
                                                 session->fHostQueue);
    });
    if (event)
        serveInputStream(aChannel, stream, *session, *event);
}

void THostWorkModule::serveInputStream(TIpcChannel& aChannel, TWorkChannel& aStream, TControlSession& aSession,
                                       TScreenEvent& aEvent)
{
    const auto ended = [&] {
        return !aEvent.isRunning() || aSession.isStopRequested() || aChannel.isTerminateRequested()
            || aStream.hasEnded();
    };
    while (!ended()) {
        TInputStreamRecord record;
        if (!aStream.awaitRecord(ended) || !aStream.readInputRecord(record)
            || !handleInputRecord(aStream, aSession, aEvent, record, ended))
            return;
    }
}

bool THostWorkModule::handleInputRecord(TWorkChannel& aStream, TControlSession& aSession, TScreenEvent& aEvent,
                                        const TInputStreamRecord& aRecord, const std::function<bool()>& aEnded)
{
    if (aRecord.kind == TWorkChannel::InputKeepAlive)
        return aStream.writeWord(TWorkChannel::InputKeepAlive);
    // Answered once everything queued before it has reached the desktop: the host ends the channel (and this
    // process) only then.
    if (aRecord.kind == TWorkChannel::InputDrain) {
        aEvent.awaitReplayed();
        return aStream.writeWord(TWorkChannel::InputDrain);
    }
    if (!aRecord.hasBlock)
        return true; // an empty block, or a kind that is skipped
    // Input records are answered only once they are queued: while the queue is full the host waits for the answer
    // and reads nothing more from its viewer.
    if (aRecord.kind == TWorkChannel::InputRecords)
        return aEvent.queueInput(aRecord.block, aEnded) && aStream.writeWord(aRecord.block.size());
    if (!aStream.writeWord(aRecord.block.size()))
        return false;
    switch (aRecord.kind) {
    case TWorkChannel::InputViewerData:
    case TWorkChannel::InputHostMessage: {
        auto msg = std::make_unique<TMyMessage>();
        msg->unSerialize(aRecord.block);
        TMsgManager<TMyMessage>& queue =
            aRecord.kind == TWorkChannel::InputViewerData ? aSession.fResponseQueue : aSession.fHostQueue;
        queue.addInMsg(msg.release());
        aEvent.messageQueued();
        break;
    }
    default:
        break;
    }
    return true;
}
