// The injection thread's loop: take the queued records, replay, empty the queues.
#include "screen_event.h"

#include <QMutexLocker>
#include <QScopeGuard>

#include <memory>

#include "screen_capture.h"

// ---------------------------------------------------------------------------------------------------------------
TScreenEvent::TScreenEvent(TVersion& aVersion, TScreenCapture& aCapture, TMsgManager<TMyMessage>& aResponseQueue,
                           TMsgManager<TMyMessage>& aHostQueue)
    : fResponseQueue(aResponseQueue)
    , fHostQueue(aHostQueue)
    , fCapture(aCapture)
{
    fVersion.assign(aVersion);
}

void TScreenEvent::appendInput(const QByteArray& aBlock)
{
    fInput.append(aBlock);
    wakePause();
}

bool TScreenEvent::queueInput(const QByteArray& aBlock, const std::function<bool()>& aGiveUp)
{
    if (!fInput.appendWhenRoom(aBlock, aGiveUp))
        return false;
    wakePause();
    return true;
}

bool TScreenEvent::awaitReplayed()
{
    const quint64 target = fInput.appendedCount();
    QMutexLocker lock(&fReplayLock);
    while (fReplayedThrough < target && !fRunEnded)
        fReplayed.wait(&fReplayLock);
    return fReplayedThrough >= target;
}

bool TScreenEvent::processRspMsgFus(TMyMessage& aMsg)
{
    Q_UNUSED(aMsg)
    return true;
}

bool TScreenEvent::processMsgHostFus(TMyMessage& aMsg)
{
    Q_UNUSED(aMsg)
    return true;
}

void TScreenEvent::wakeCapture()
{
    fCapture.wake();
}

void TScreenEvent::run()
{
    // Without a context nothing may reach the display: records are still taken, and dropped.
    const bool ready = initContext();
    // What still waits when the thread ends is dropped, and a wait for room ends.
    const auto uninit = qScopeGuard([this] {
        fCapture.setEndWatch(nullptr);
        fInput.close();
        unInitContext();
        QMutexLocker lock(&fReplayLock);
        fRunEnded = true;
        fReplayed.wakeAll();
    });
    fCapture.setEndWatch([this] { wakePause(); });

    // Records, messages, the capture's end and a stop each wake the pause; one that came before it is kept for it.
    while (!isStopRequested() && fCapture.isRunning() && !fCapture.hasEnded()) {
        quint64 through = 0;
        const QByteArray pending = fInput.takeAll(&through);
        if (ready)
            replay(pending);
        if (!isStopRequested()) {
            QMutexLocker lock(&fReplayLock);
            fReplayedThrough = through;
            fReplayed.wakeAll();
        }
        if (!drainQueue(fResponseQueue, &TScreenEvent::processRspMsgFus)
            || !drainQueue(fHostQueue, &TScreenEvent::processMsgHostFus))
            return;
        ++fRounds;
        pauseUntil(QDeadlineTimer(QDeadlineTimer::Forever));
    }
}

void TScreenEvent::replay(const QByteArray& aBlock)
{
    TInputRecordReader reader(aBlock);
    TMyInputEvent record;
    while (!isStopRequested() && reader.next(record)) {
        if (record.isReplayed())
            processInput(record);
    }
}

bool TScreenEvent::drainQueue(TMsgManager<TMyMessage>& aQueue, bool (TScreenEvent::*aHandler)(TMyMessage&))
{
    for (;;) {
        const std::unique_ptr<TMyMessage> msg(aQueue.takeInMsg());
        if (!msg)
            return true;
        if (!(this->*aHandler)(*msg))
            return false;
    }
}
