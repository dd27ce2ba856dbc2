// The screen channel's input thread: the viewer's input, acknowledgements and data to the work process.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include "held_input.h"
#include "screen_bridge_thread.h"
#include "screen_channel_wire.h"

class TWorkChannel;

// Reads the viewer's messages, each whole under the synchronizer's read lock, and forwards input and data on the
// input stream of the work process. It waits for the viewer's bytes without the lock until the next thing it has
// to do falls due (a keep-alive, so the work process hears one about every second whatever the viewer does; a new
// connection after a failed one; the viewer's read time-out, after which a silent viewer ends it) and no longer:
// a stop ends the wait at once. Host messages queued for the work process go with the next round. Also ends on the viewer's type 5, a failed read from the viewer and a payload
// that does not decrypt or inflate. A failure on the work-process side loses the record in hand and the
// connection is made again, while the viewer's messages go on being read (see TScreenBridgeThread for owner,
// stop and wait).
// The viewer's bytes are taken from the system only a little ahead of what is read, so a viewer that sends faster
// than the work process replays is held back by its own connection's flow control, not by memory here. The thread
// follows what the viewer holds down: a work process that replaced the one that had it pressed is first sent the
// releases. Once the viewer's socket is seen closed by the peer, nothing more is passed on and the stream is
// closed, so the work process drops what it has not replayed and lets go of what it holds; the channel itself
// still ends by the read time-out.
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

    TScreenInputThread(TMySocketBase& aViewer, QString aSessionId, TIOSynchronizer& aSync,
                       TMsgManager<TMyMessage>& aFusQueue, TMsgManager<TMyMessage>& aViewerQueue,
                       unsigned int aNonce, TSessionKeyLookup aLookup);
    ~TScreenInputThread() override;

protected:
    void run() override;
    // Also ends the wait for the viewer's bytes.
    void stopRequested() override;

private:
    bool onInputRecords(const QByteArray& aSealed) override;
    bool onEndInput() override;
    bool onInputBlock(qint32 aValue) override;
    bool onFrameAck() override;
    bool onViewerMessage(const QByteArray& aEnvelope) override;
    bool onViewerData(const QByteArray& aEnvelope) override;

    QByteArray streamOpening() const;
    // A connection to the current work process; what is held through another one is released there first.
    void openWork(const QByteArray& aOpening);
    // Once the viewer's socket is seen closed by its peer: the stream is closed and nothing more passed on.
    void noticeViewerGone();
    // Keys or buttons are held through a work process other than the current one.
    bool owesReleases() const;
    // A connection to the work process is wanted: there is none, and the viewer is there or is owed releases.
    bool wantsWork() const;
    // Milliseconds until the next thing the loop has to do besides reading the viewer (at least 1).
    int nextDueMs(const QElapsedTimer& aSinceViewer) const;
    void sendHostMessages();
    void keepAlive();
    // A record and its answer; without a connection, or when either fails, the record is lost (and a failed
    // connection made again). True when the work process answered.
    bool forward(qint32 aKind, const QByteArray& aBlock);

    bool fInputBlocked = false;
    bool fViewerGone = false;
    QElapsedTimer fSinceKeepAlive;
    // The work process of the current connection.
    QString fConnectedId;
    // What the viewer holds down, and the work process it was pressed through.
    THeldInput fHeld;
    QString fHeldAt;
};
