// What the two screen threads of one viewer's screen channel share: the channel's objects, the work-process id
// that the channel hands over while they run, and each thread's own connection to the work process.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QMutex>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

#include "io_synchronizer.h"
#include "my_message.h"
#include "socket_owner_thread.h"

class TIpcSocket;
class TMySocketBase;

// Finds the live session of an id and gives its key handle; false when there is none (the host's session
// registry answers it).
using TSessionKeyLookup = std::function<bool(const QString& aSessionId, quint32& aKeyHandle)>;

// Owner: the screen channel, which builds the thread, sets its work-process id and starts it, and hands it the id
// of each replacement as soon as that one serves its endpoint. Stop request: requestStop(), which also ends the
// thread's connection to the work process so that a read on it fails at once, and ends every pause of the thread.
// Awaited by: the screen channel, without limit.
class TScreenBridgeThread : public TSocketOwnerThread
{
    Q_OBJECT
public:
    // The pause between a failed or ended connection to the work process and the next attempt.
    static constexpr int ReconnectPauseMs = 500;
    // How long one attempt waits for the connection.
    static constexpr int WorkConnectTimeoutMs = 5000;

    ~TScreenBridgeThread() override;

    // The hand-over is guarded, so a thread that reconnects reads the old id or the new one whole. A new id also
    // ends the connection to the old process (a read on it would otherwise wait out its time-out), makes the next
    // attempt due at once and ends the thread's pause.
    void setWorkProcessId(const QString& aId);
    QString workProcessId() const;
    bool isWorkConnected() const;

    // A local connection to aEndpoint, tried again every few milliseconds within aTimeoutMs while the endpoint
    // is not there yet (a work process that has just started); null when none came up or aStopped said so.
    static std::unique_ptr<TIpcSocket> connectEndpoint(const QString& aEndpoint, int aTimeoutMs,
                                                       const std::function<bool()>& aStopped);

protected:
    TScreenBridgeThread(TMySocketBase& aViewer, QString aSessionId, TIOSynchronizer& aSync,
                        TMsgManager<TMyMessage>& aFusQueue, TMsgManager<TMyMessage>& aViewerQueue,
                        unsigned int aNonce, TSessionKeyLookup aLookup);

    // Takes the session's key handle; false, with the thread's own stop requested, when the session is
    // gone.
    bool takeSessionKey();
    // One attempt at this thread's stream to the current work process, the previous connection closed first:
    // the connection, then aOpening. False when it did not come up; the next attempt is due ReconnectPauseMs
    // after this one, or as soon as a new id comes.
    bool connectWork(const QByteArray& aOpening);
    // The id of the process that the current connection reaches (the one asked for when it was made).
    QString connectedWorkId() const { return fConnectedId; }
    // A new id has come since the current connection was made: that connection belongs to a process that has gone.
    bool isWorkProcessChanged() const { return fWorkChanged.load(); }
    // Called by setWorkProcessId on the handing thread, after the pause has been ended: a thread that waits on
    // something else ends that wait here.
    virtual void workProcessChanged() {}
    // Ends the connection to the work process; the next attempt is due ReconnectPauseMs from now.
    void dropWork();
    // Milliseconds until the next attempt may be made; 0 when it may be made now.
    int reconnectWait() const;
    // The current connection to the work process; null while there is none.
    TMySocketBase* work() const;

    const QString fSessionId;
    TMySocketBase& fViewer;
    TIOSynchronizer& fSync;
    quint32 fKeyHandle = 0;
    const quint32 fNonce;
    TMsgManager<TMyMessage>& fFusQueue;
    TMsgManager<TMyMessage>& fViewerQueue;

private:
    void closeWork();

    const TSessionKeyLookup fLookup;
    // Over the id and the connection, so that a new id can end the connection that belongs to the old one.
    mutable QMutex fWorkLock;
    QString fWorkProcessId;
    std::unique_ptr<TIpcSocket> fWork;
    std::atomic<bool> fWorkChanged {false};
    QString fConnectedId;
    bool fAttempted = false;
    QElapsedTimer fSinceAttempt;
};
