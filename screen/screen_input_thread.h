// The screen channel's input thread: the viewer's input, acknowledgements and data to the work process.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QList>
#include <QString>

#include "held_input.h"
#include "screen_bridge_thread.h"
#include "screen_channel_wire.h"

class TWorkChannel;

// Reads the viewer's messages, each whole under the synchronizer's read lock, and forwards input and data on the
// input stream of the work process. It waits for the viewer's bytes without the lock until the next thing it has
// to do falls due (a keep-alive, so the work process hears one about every second whatever the viewer does; the
// viewer's read time-out, after which a silent viewer ends it) and no longer: a stop or a new work process ends the
// wait at once. Host messages queued for the work process go with the next round. Ends at once on a payload that
// does not decrypt or inflate, and on a viewer that stays silent or whose read fails while its socket is open
// (see TScreenBridgeThread for owner, stop and wait).
// Nothing the viewer sent is lost on the way: a record goes once a work process has answered it. While there is no
// connection to a work process (one died and its replacement is starting), the viewer is not read: its bytes wait
// in its socket, held back by its own connection's flow control, and go to the replacement, which is first sent
// the releases of whatever the dead process held; a record that was in hand when the process died goes again.
// The viewer's bytes are taken from the system only a little ahead of what is read (a message whose length is
// known is taken whole), so a viewer that sends faster than the work process replays is held back the same way.
// Once the viewer has gone (its type 5, or its socket closed by its peer: viewerGone() says so at once), nothing new
// is taken, but what it sent before is read, forwarded and, with releases of whatever it still held, replayed: the
// thread sends the work process a drain and ends once it is answered. That delivery has a bound (GoneDeliveryMs
// through one work process, GoneLimitMs in all), so a viewer that flooded the host and left stops within seconds.
class TScreenInputThread : public TScreenBridgeThread, private TViewerMessageHandler
{
    Q_OBJECT
public:
    static constexpr int KeepAliveIntervalMs = 1000;
    // The frame window never holds more permits than it was made with.
    static constexpr int FrameWindowPermits = 2;
    // The most that the input records of one type 4 may inflate to.
    static constexpr qint64 MaxInflatedInput = 1024 * 1024;
    // How far the viewer's bytes are taken ahead of the message being read (a longer message is taken whole).
    static constexpr int ViewerReadAhead = 64 * 1024;
    // Once the viewer has gone: how long its last input may take to be replayed through one work process, and how
    // long the thread goes on in all, replacements of the work process included.
    static constexpr int GoneDeliveryMs = 1500;
    static constexpr int GoneLimitMs = 8000;
    // How often a long wait for the work process's answer looks whether the viewer has gone meanwhile.
    static constexpr int AnswerSliceMs = 100;

    TScreenInputThread(TMySocketBase& aViewer, QString aSessionId, TIOSynchronizer& aSync,
                       TMsgManager<TMyMessage>& aFusQueue, TMsgManager<TMyMessage>& aViewerQueue,
                       unsigned int aNonce, TSessionKeyLookup aLookup);
    ~TScreenInputThread() override;

signals:
    // On this thread, once: the viewer has closed its socket or ended its input. Its last input is still on the way.
    void viewerGone();

protected:
    void run() override;
    // Also ends the wait for the viewer's bytes.
    void stopRequested() override;
    void workProcessChanged() override;

private:
    // A record for the work process that has not been answered yet.
    struct TOutgoing
    {
        qint32 kind;
        QByteArray block;
    };

    bool onInputRecords(const QByteArray& aSealed) override;
    bool onEndInput() override;
    bool onInputBlock(qint32 aValue) override;
    bool onFrameAck() override;
    bool onViewerMessage(const QByteArray& aEnvelope) override;
    bool onViewerData(const QByteArray& aEnvelope) override;

    QByteArray streamOpening() const;
    // A connection to the current work process; what is held through another one is released there first.
    void openWork(const QByteArray& aOpening);
    // The viewer's socket seen closed by its peer (or its type 5): the delivery's bounds start.
    void noticeViewerGone();
    void markViewerGone();
    // Once the viewer has gone, the delivery's time is up.
    bool isDeliveryOver() const;
    // Milliseconds that the delivery may still take once the viewer has gone; -1 while it is there.
    qint64 deliveryLeftMs() const;
    // The viewer has sent nothing for its read time-out. Bytes that wait unread are not silence: the thread chose
    // not to read them.
    bool isViewerSilent();
    // Milliseconds until the next thing the loop has to do besides reading the viewer (at least 1).
    int nextDueMs() const;
    // Waits, not reading the viewer, until a new attempt at a work process is due.
    void awaitWork();
    // Sends every record in hand, queued host messages first taken; false, with the connection dropped, at the
    // first that is not answered (it and those after it stay in hand).
    bool sendOutgoing();
    bool keepAlive();
    // Everything the viewer sent has been forwarded: what it holds is released, and the work process drained.
    bool finishInput();
    // A record and its answer; false, with the connection dropped, when either fails.
    bool forward(qint32 aKind, const QByteArray& aBlock);
    bool readAnswer(TWorkChannel& aStream);
    // A block of input records that a work process has taken.
    void noteTaken(const QByteArray& aRecords);

    bool fInputBlocked = false;
    // A payload that does not decrypt or inflate: the channel's input ends at once.
    bool fBadPayload = false;
    // The viewer's close has been seen, and nothing more will be read.
    bool fViewerGone = false;
    bool fInputEnded = false;
    QDeadlineTimer fGoneLimit;
    QDeadlineTimer fDelivery;
    // The work process that the delivery time runs for.
    QString fDeliveryAt;
    QElapsedTimer fSinceKeepAlive;
    QElapsedTimer fSinceViewer;
    QList<TOutgoing> fOutgoing;
    // What the viewer holds down through the blocks that work processes have taken, and the process that took them.
    THeldInput fHeld;
    QString fHeldAt;
};
