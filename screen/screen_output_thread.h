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
// no frame; type 14 for data from the work process; type 13 for the viewer queue's out list. Ends on any failed
// write to the viewer, a failed compression or encryption, and a viewer that stops taking what is written.
// A failure on the work-process side only closes that connection, which is made again (see TScreenBridgeThread
// for owner, stop and wait).
class TScreenOutputThread : public TScreenBridgeThread
{
    Q_OBJECT
public:
    // The longest wait for a permit of the frame window; a viewer that does not acknowledge still gets a frame
    // about this often.
    static constexpr int FrameWindowWaitMs = 1000;
    // Bytes written to the viewer and not yet taken by the system, beyond which no frame is written ...
    static constexpr qint64 MaxUnsentBytes = 8 * 1024 * 1024;
    // ... for longer than this: a viewer that takes nothing for so long is dropped. Shorter than the time the
    // work process waits for the acknowledgement of its next frame.
    static constexpr int UnsentDrainWaitMs = 3000;
    // How often the unsent bytes are looked at meanwhile (the socket tells nobody when they drain).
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
    bool writeViewer(const QByteArray& aBytes);
    // Waits until the viewer has taken enough of what was written to it; false when it does not in time.
    bool awaitViewerRoom();
    void awaitFrameWindow();

    TXmlRspConfigMsg fConfig;
    TVersion fVersion;
};
