// A thread that owns one socket at a time, and the one way to stop it: interruption plus the socket's end.
#pragma once

#include <QMutex>

#include "stoppable_thread.h"

class TMySocketBase;

// Owner: whoever starts the thread. Stop request: requestStop(), from any thread: besides what every stoppable
// thread does, the socket the thread holds at that moment is ended, so a read that blocks on it fails at once
// instead of waiting out its time-out; a socket taken after the stop is ended as soon as it is held.
// Awaited by: the owner (wait()).
class TSocketOwnerThread : public TStoppableThread
{
    Q_OBJECT
public:
    explicit TSocketOwnerThread(QObject* aParent = nullptr);

protected:
    // Ends the held socket; a subclass that overrides it calls this too.
    void stopRequested() override;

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
};
