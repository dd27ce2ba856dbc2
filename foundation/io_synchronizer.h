// Locks shared by the threads that serve one connection, and the in/out message queue pair.
#pragma once

#include <QList>
#include <QMutexLocker>
#include <QRecursiveMutex>
#include <QSemaphore>

#include <functional>

// The reader holds fReadLock from its data check to the end of a payload; fWriteLock serialises writers that
// put several pieces on one socket; fFrameWindow limits the frames in flight where a channel uses it.
class TIOSynchronizer
{
public:
    TIOSynchronizer() = default;
    Q_DISABLE_COPY(TIOSynchronizer)

    QRecursiveMutex fReadLock;
    QRecursiveMutex fWriteLock;
    QSemaphore fFrameWindow { 2 };
};

// Two message lists, in and out, each under its own lock. The queue owns what it holds; whoever takes a
// message out owns it from then on.
template <typename T> class TMsgManager
{
public:
    TMsgManager() = default;
    Q_DISABLE_COPY(TMsgManager)

    virtual ~TMsgManager()
    {
        {
            QMutexLocker lock(&fOutLock);
            qDeleteAll(fOutList);
            fOutList.clear();
        }
        QMutexLocker lock(&fInLock);
        qDeleteAll(fInList);
        fInList.clear();
    }

    void addInMsg(T* aMsg)
    {
        append(fInLock, fInList, aMsg);
        if (fOnInMsg)
            fOnInMsg();
    }
    // Called on the adding thread after each message added to the in list, so that its reader can wait for
    // messages instead of looking in rounds. Set before any thread adds one.
    void setOnInMsg(std::function<void()> aOnInMsg) { fOnInMsg = std::move(aOnInMsg); }
    void addOutMsg(T* aMsg) { append(fOutLock, fOutList, aMsg); }
    // The oldest message, or null when the list is empty.
    T* takeInMsg() { return takeFirst(fInLock, fInList); }
    T* takeOutMsg() { return takeFirst(fOutLock, fOutList); }

    QRecursiveMutex fInLock;
    QRecursiveMutex fOutLock;

private:
    static void append(QRecursiveMutex& aLock, QList<T*>& aList, T* aMsg)
    {
        QMutexLocker lock(&aLock);
        aList.append(aMsg);
    }
    static T* takeFirst(QRecursiveMutex& aLock, QList<T*>& aList)
    {
        QMutexLocker lock(&aLock);
        return aList.isEmpty() ? nullptr : aList.takeFirst();
    }

    QList<T*> fInList;
    QList<T*> fOutList;
    std::function<void()> fOnInMsg;
};
