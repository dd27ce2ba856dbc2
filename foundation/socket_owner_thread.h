// A thread that owns one socket at a time, and the one way to stop it: interruption plus the socket's end.
#pragma once

#include <QMutex>
#include <QThread>

#include <atomic>

class TMySocketBase;

// Owner: whoever starts the thread. Stop request: stop(), from any thread: interruption is requested and the
// socket the thread holds at that moment is ended, so a read that blocks on it fails at once instead of waiting
// out its time-out; a socket taken after the stop is ended as soon as it is held. Awaited by: the owner (wait()).
class TSocketOwnerThread : public QThread
{
    Q_OBJECT
public:
    explicit TSocketOwnerThread(QObject* aParent = nullptr);

    void stop();
    // Also true for a stop that came before the thread ran, which an interruption request alone would miss.
    bool isStopRequested() const { return fStopRequested.load() || isInterruptionRequested(); }

protected:
    // Called by stop() after the request is made, on the stopping thread: a thread that pauses on something of
    // its own cuts the pause short here.
    virtual void stopRequested() {}

    // The socket the thread works on from now on (null: none). The caller lets go of it before the socket goes.
    void holdSocket(TMySocketBase* aSocket);
    TMySocketBase* heldSocket() const;

    // Holds a socket for the scope of one run step and lets go of it on every way out.
    class THold
    {
    public:
        THold(TSocketOwnerThread& aThread, TMySocketBase& aSocket);
        ~THold();
        Q_DISABLE_COPY(THold)

    private:
        TSocketOwnerThread& fThread;
    };

private:
    mutable QMutex fSocketLock;
    TMySocketBase* fSocket = nullptr;
    std::atomic<bool> fStopRequested { false };
};
