// The screen channel's output thread: frames and data from the work process's screen stream to the viewer.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

#include "rsp_classes.h"
#include "screen_bridge_thread.h"
#include "version.h"

class TWorkChannel;

// Reads the screen stream of the work process and writes to the viewer, each message under the synchronizer's
// write lock: a frame as type 12 and its type 2 chunks, then a permit of the frame window; type 3 when there is
// no frame; type 14 for data from the work process; type 13 for the viewer queue's out list.
// A viewer on a slow line is served at its pace: a message is written only once the viewer has taken nearly all
// that was written before, and a frame is acknowledged to the work process, which only then takes its next one,
// once its chunks have gone the same way. Changes made meanwhile gather in the work process's next frame, so what
// the host holds for a viewer stays within one frame, however far behind the viewer falls.
// Ends on any failed write to the viewer, a failed compression or encryption, and a viewer that has taken nothing
// of what waits for it, in this process or in the system's send queue, for NoDrainLimitMs. A failure on the
// work-process side only closes that connection, which is made again (see TScreenBridgeThread for owner, stop and
// wait).
class TScreenOutputThread : public TScreenBridgeThread
{
    Q_OBJECT
public:
    // The longest wait for a permit of the frame window; a viewer that does not acknowledge still gets a frame
    // about this often.
    static constexpr int FrameWindowWaitMs = 1000;
    // A message goes to the viewer only while no more than this is left unsent of what was written before (bytes
    // that the system has not taken yet).
    static constexpr qint64 ViewerRoomBytes = 256 * 1024;
    // A viewer that takes none of what waits for it for this long is dropped; one that takes bytes, however few,
    // keeps its channel.
    static constexpr int NoDrainLimitMs = 30000;
    // How often what waits for the viewer is looked at meanwhile (the socket tells nobody when it drains).
    static constexpr int UnsentPollMs = 20;
    // The longest terminal session information document accepted.
    static constexpr qint32 MaxTerminalInfoLength = 1048576;
    static constexpr int TerminalInfoConnectTimeoutMs = 5000;

    TScreenOutputThread(TVersion& aVersion, TMySocketBase& aViewer, QString aSessionId, TIOSynchronizer& aSync,
                        TMsgManager<TMyMessage>& aFusQueue, TMsgManager<TMyMessage>& aViewerQueue,
                        unsigned int aNonce, TSessionKeyLookup aLookup);
    ~TScreenOutputThread() override;

    // The terminal session information request to the work process at aEndpoint; the socket is closed on return.
    // A process that has just started may not serve its endpoint yet: the connection is tried again within the
    // connect time-out, unless aStopped says the asker has gone.
    static bool getTermSessionParameters(QString aEndpoint, TXmlRspConfigMsg& aParameters,
                                         const std::function<bool()>& aStopped = {});

protected:
    void run() override;
    // Gives the frame window a permit, so that a wait for one ends at once: the window ends with the channel.
    void stopRequested() override;

private:
    enum TStep { Continue, Reconnect, End };

    QByteArray streamOpening();
    // One screen-stream record and what follows it.
    TStep serveRecord(TWorkChannel& aStream);
    TStep serveFrames(TWorkChannel& aStream, bool& aDrainQueue);
    TStep serveViewerData(TWorkChannel& aStream, bool& aDrainQueue);
    TStep serveHostMessage(TWorkChannel& aStream, bool& aDrainQueue);
    // The block of a kind 1, 2 or 3 record: Continue with the block, or with none (and no queue drain) for a length
    // below 1; Reconnect when it cannot be read or is longer than aMaxLength.
    TStep readBlock(TWorkChannel& aStream, qint32 aMaxLength, QByteArray& aBlock, bool& aDrainQueue);
    // Type 12, then each chunk encrypted on its own as a type 2.
    bool sendChunks(QList<QByteArray>& aChunks);
    bool drainViewerQueue();
    // Waits for room (awaitViewerRoom), then writes.
    bool writeViewer(const QByteArray& aBytes);
    // Waits until no more than ViewerRoomBytes is left unsent; false on a stop, an ended socket, or a viewer that
    // has taken nothing (TMySocketBase::untakenBytes) for NoDrainLimitMs.
    bool awaitViewerRoom();
    void awaitFrameWindow();

    TXmlRspConfigMsg fConfig;
    TVersion fVersion;
};
