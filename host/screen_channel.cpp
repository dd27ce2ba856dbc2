// TScreenChannel: the opening, the event-woken supervision with the work process's replacement, and the guard.
#include "screen_channel.h"

#include "common_utils.h"
#include "global_host.h"
#include "host_session_manager.h"
#include "my_socket_base.h"
#include "rsp_classes.h"
#include "screen_input_thread.h"
#include "screen_output_thread.h"
#include "session_proccess_control_thread.h"
#include "wire_format.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QThread>

namespace {

// The viewer's parameter reply is read past in pieces of this size, never held whole.
constexpr qint64 ReplyPieceLength = 64 * 1024;

bool sessionKey(const QString& aSessionId, quint32& aKeyHandle)
{
    THostSession* session = TGlobalHost::fSessionManager.getSessionById(aSessionId, false);
    if (!session)
        return false;
    aKeyHandle = session->keyHandle;
    return true;
}

} // namespace

TScreenChannel::TScreenChannel(TMySocketBase& aSocket, THostSession& aSession, TScreenChannelQuota::TPlace* aPlace)
    : fSocket(aSocket)
    , fSession(aSession)
    , fPlace(aPlace)
{
    fMode.mode = THostSessionMode::ModeRemoteDesktop;
    fMode.closed.setOnClose([this] { wake(); });
    fFusQueue.setOnInMsg([this] { wake(); });
    fViewerQueue.setOnInMsg([this] { wake(); });
}

TScreenChannel::~TScreenChannel()
{
    endChannel();
}

void TScreenChannel::serve(TMySocketBase& aSocket, THostSession& aSession, TScreenChannelQuota::TPlace* aPlace)
{
    TScreenChannel channel(aSocket, aSession, aPlace);
    channel.run();
}

int TScreenChannel::goneEndBoundMs()
{
    constexpr int Margin = 1000;
    return TScreenInputThread::GoneLimitMs + TSessionProccessControlThread::KillDelayMs + Margin;
}

bool TScreenChannel::processFusMsg(TMyMessage&, TMsgManager<TMyMessage>&)
{
    return true;
}

bool TScreenChannel::processViewerMsg(TMyMessage&, TMsgManager<TMyMessage>&)
{
    return true;
}

void TScreenChannel::run()
{
    if (!fSocket.writeInt32(0, TByteOrder::BigEndian))
        return;
    const quint32 nonce = QRandomGenerator::global()->generate();
    fInput = std::make_unique<TScreenInputThread>(fSocket, fSession.id, fSync, fFusQueue, fViewerQueue, nonce,
                                                  sessionKey);
    fOutput = std::make_unique<TScreenOutputThread>(fSession.peerVersion, fSocket, fSession.id, fSync, fFusQueue,
                                                    fViewerQueue, nonce, sessionKey);
    // Both end before the channel goes (the guard awaits them), so their end may reach it directly.
    const auto wakeChannel = [this] { wake(); };
    for (QThread* thread : {static_cast<QThread*>(fInput.get()), static_cast<QThread*>(fOutput.get())})
        QObject::connect(thread, &QThread::finished, thread, wakeChannel, Qt::DirectConnection);
    // A viewer that has gone makes room in its session at once, while its last input is still delivered; the
    // host's place stays with the work process that delivers it.
    QObject::connect(
        fInput.get(), &TScreenInputThread::viewerGone, fInput.get(),
        [this] {
            if (fPlace)
                fPlace->leaveSession();
        },
        Qt::DirectConnection);

    const auto guard = qScopeGuard([this] { endChannel(); });
    const QString id = TCommonUtils::generateIpcIdWork();
    startWorkProcess(id);
    awaitWorkProcess(FirstStartWaitMs);
    fSession.addSessionMode(fMode);

    TXmlRspConfigMsg parameters;
    // A record that the work process did not fill goes to the viewer with its defaults; a work process that has
    // already ended is not asked again and again (the supervision replaces it).
    TScreenOutputThread::getTermSessionParameters(TCommonUtils::ipcEndpointName(id), parameters,
                                                  [this] { return shouldEnd() || fSupervisor->isFinished(); });
    if (!sendParameters(parameters) || !readViewerReply())
        return;

    fInput->setWorkProcessId(id);
    fOutput->setWorkProcessId(id);
    fInput->start();
    fOutput->start();
    supervise();
}

void TScreenChannel::startWorkProcess(const QString& aId)
{
    fSupervisor = std::make_unique<TSessionProccessControlThread>(aId);
    TSessionProccessControlThread* supervisor = fSupervisor.get();
    // The supervisor is awaited before it goes, so its news may reach the channel directly.
    const auto wakeChannel = [this] { wake(); };
    // The threads go to the new process the moment it serves its endpoint, not at their next attempt.
    QObject::connect(
        supervisor, &TSessionProccessControlThread::processStarted, supervisor,
        [this, aId] {
            fInput->setWorkProcessId(aId);
            fOutput->setWorkProcessId(aId);
            wake();
        },
        Qt::DirectConnection);
    QObject::connect(supervisor, &QThread::finished, supervisor, wakeChannel, Qt::DirectConnection);
    fSupervisor->start();
}

void TScreenChannel::awaitWorkProcess(int aWaitMs)
{
    const QDeadlineTimer deadline(aWaitMs);
    while (!deadline.hasExpired() && !shouldEnd()) {
        if (fSupervisor->isStarted() || fSupervisor->isFinished())
            return;
        fWake.pauseUntil(deadline);
    }
}

void TScreenChannel::wake()
{
    fWake.wake();
    // The opening may be waiting for the viewer's reply on the socket.
    fSocket.wakeWaiters();
}

bool TScreenChannel::sendParameters(TXmlRspConfigMsg& aParameters)
{
    QByteArray document;
    aParameters.serialize(document);
    return fSocket.writeData(
        TWireWriter(TByteOrder::LittleEndian).int64(document.size()).bytes(document).take());
}

bool TScreenChannel::readViewerReply()
{
    // A mode closed meanwhile wakes the wait and ends the channel now rather than at the read time-out.
    if (!fSocket.checkForDataOnSource(fSocket.readTimeout(), [this] { return shouldEnd(); }))
        return false;
    qint64 length = 0;
    if (!fSocket.readInt64(length, TByteOrder::LittleEndian))
        return false;
    if (static_cast<quint64>(length) > static_cast<quint64>(ReplyWarnLength))
        qWarning().noquote().nospace() << "transportScreen unexpected size: " << length;
    if (length > MaxReplyLength)
        return false;
    // The bytes mean nothing to the host: they are read past and dropped.
    for (qint64 left = length; left > 0;) {
        QByteArray piece;
        const qint64 count = qMin(left, ReplyPieceLength);
        if (!fSocket.readData(count, piece))
            return false;
        left -= count;
    }
    return true;
}

bool TScreenChannel::shouldEnd() const
{
    // A session that has ended has closed its modes; its id also finds nothing any more.
    return (fInput && fInput->isFinished()) || (fOutput && fOutput->isFinished()) || fMode.closed.load()
        || fSession.isDeleted() || fSocket.isTerminated();
}

bool TScreenChannel::pause(int aMs)
{
    const QDeadlineTimer deadline(aMs < 0 ? -1 : aMs);
    while (!shouldEnd()) {
        if (deadline.hasExpired())
            return true;
        fWake.pauseUntil(deadline);
    }
    return false;
}

void TScreenChannel::supervise()
{
    while (!shouldEnd()) {
        if (!fSupervisor) {
            startWorkProcess(TCommonUtils::generateIpcIdWork());
            continue;
        }
        if (fSupervisor->isFinished()) {
            const int pauseMs = replacePause(*fSupervisor);
            fSupervisor.reset();
            pause(pauseMs);
            continue;
        }
        if (!drainQueues())
            return;
        // Until the next event: every one of them wakes this wait, also one that came since it was looked at.
        fWake.pauseUntil(QDeadlineTimer(QDeadlineTimer::Forever));
    }
}

int TScreenChannel::replacePause(const TSessionProccessControlThread& aEnded)
{
    if (aEnded.isServing()) {
        fFailedStarts = 0;
        fWrittenCause.clear();
        return ReplacePauseMs;
    }
    // One that cannot serve is likely to be followed by others that cannot (an endpoint name that someone else
    // takes, a folder it cannot listen in): they are tried less and less often, and the reason is written once.
    const QString cause = aEnded.notReadyCause();
    if (!cause.isEmpty() && cause != fWrittenCause) {
        qWarning().noquote() << QStringLiteral("Screen channel: its work process cannot serve (%1); it is started "
                                               "again after pauses that grow up to %2 s.")
                                    .arg(cause)
                                    .arg(ReplacePauseCapMs / 1000);
        fWrittenCause = cause;
    }
    const int doublings = qMin(fFailedStarts++, 30);
    return int(qMin<qint64>(qint64(ReplacePauseMs) << doublings, ReplacePauseCapMs));
}

bool TScreenChannel::drainQueues()
{
    while (TMyMessage* taken = fFusQueue.takeInMsg()) {
        const std::unique_ptr<TMyMessage> message(taken);
        if (!processFusMsg(*message, fFusQueue))
            return false;
    }
    while (TMyMessage* taken = fViewerQueue.takeInMsg()) {
        const std::unique_ptr<TMyMessage> message(taken);
        if (!processViewerMsg(*message, fViewerQueue))
            return false;
    }
    return true;
}

void TScreenChannel::endChannel()
{
    if (fEnded)
        return;
    fEnded = true;
    TGlobalHost::fSessionManager.deleteSessionMode(fSession, fMode.id);
    fMode.closed.setOnClose(nullptr);
    // The connection closes right after the channel: ending it now also ends a read of the input thread that
    // waits in the middle of a viewer's message.
    fSocket.myTerminate();
    if (fInput)
        fInput->requestStop();
    if (fOutput)
        fOutput->requestStop();
    if (fInput)
        fInput->wait();
    if (fOutput)
        fOutput->wait();
    if (fSupervisor) {
        fSupervisor->requestStop();
        fSupervisor->wait();
        fSupervisor.reset();
    }
    // The work process has ended: the host may start another.
    if (fPlace)
        fPlace->release();
}
