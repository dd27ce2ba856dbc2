// One connection on a thread of its own: the socket thread fills an inbound buffer, other threads read from it.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>
#include <QWaitCondition>

#include "stoppable_thread.h"
#include "wire_format.h"

#include <atomic>
#include <functional>

class QIODevice;
class TMySocketBase;

// Bytes appended at the back and consumed from the front; the front is cut away only once it is at least half
// the store, so reading in small pieces costs no repeated moves of what remains.
class TByteQueue
{
public:
    int size() const { return fBytes.size() - fHead; }
    const char* data() const { return fBytes.constData() + fHead; }
    void append(const QByteArray& aBytes) { fBytes.append(aBytes); }
    // Room for aCount more bytes at the back; keep() then settles how many of them were filled.
    char* extend(int aCount);
    void keep(int aFilled, int aExtended) { fBytes.chop(aExtended - aFilled); }
    void consume(int aCount);
    QByteArray take(int aCount);

private:
    QByteArray fBytes;
    int fHead = 0;
};

// Runs posted writes, flushes and handshakes on the socket thread. Created and deleted by that thread; other
// threads reach it only through TMySocketBase, which posts under a lock that the socket thread also holds while
// it retires the helper, so nothing is ever posted to a freed helper.
class TInvokeHelperSocketBase : public QObject
{
    Q_OBJECT
public:
    explicit TInvokeHelperSocketBase(TMySocketBase* aSocket);

    Q_INVOKABLE bool writeData(QByteArray aData);
    Q_INVOKABLE void doHandshake();
    Q_INVOKABLE void flush();

private:
    TMySocketBase* fSocket;
};

// Owner: the thread that creates it, sets the target and starts it. Stop: myTerminate, the connection's end (the
// owner's, or a read that timed out), leaves the event loop and ends a connect in progress; requestStop() does the
// same, and the destructor requests it. Awaited by: the destructor, without limit. The peer's close does not end
// it; reads then fail by the read time-out.
class TMySocketBase : public TStoppableThread
{
    Q_OBJECT
    friend class TInvokeHelperSocketBase;

public:
    // "No descriptor": connect out instead of adopting an accepted connection.
    static constexpr qintptr NoDescriptor = -1;
    // The socket thread stops draining its device while the inbound buffer holds this much (the largest legal
    // transport frame and its header), so a peer that sends without end is held back by flow control.
    static constexpr int InboundLimit = 104857600 + 8;
    // readLn refuses a line longer than this (terminator included).
    static constexpr int MaxLineLength = 1024;
    // A read fails when no new byte has come for this long: a TCP connection's (local links set their own).
    static constexpr int DefaultReadTimeoutMs = 15000;

    TMySocketBase();
    ~TMySocketBase() override;

    // Set by the creator before start().
    void setHost(const QString& aHost) { fHost = aHost; }
    void setPort(quint16 aPort) { fPort = aPort; }
    void setDescriptor(qintptr aDescriptor) { fDescriptor = aDescriptor; }
    QString host() const { return fHost; }
    quint16 port() const { return fPort; }
    qintptr descriptor() const { return fDescriptor; }
    QString peerAddress() const;
    QString localAddress() const;
    int readTimeout() const { return fReadTimeout; }
    int connectTimeout() const { return fConnectTimeout; }

    bool isConnected() const { return fConnected.load(); }
    bool isEncrypted() const { return fEncrypted.load(); }
    bool isTerminated() const { return fTerminated.load(); }
    bool isServerSide() const { return fServerSide.load(); }
    // The device saw the connection closed by the peer or lost; the connection itself still ends only as above.
    bool isPeerClosed() const { return fPeerClosed.load(); }

    // How many more bytes the socket thread may move from the device into the inbound buffer; -1 means all.
    void setReadBudget(int aBytes);
    int readBudget() const { return fReadBudget.load(); }
    // The budget that leaves exactly aBytes unread in the inbound buffer, counting what it already holds: the
    // socket takes the next aBytes of the stream and no more.
    void limitUnreadBytes(int aBytes);
    // Caps the device's own read buffer (posted to the socket thread); 0 or less gives back the normal cap,
    // never an unlimited one.
    void setDeviceReadBufferSize(qint64 aBytes);

    // Posted to the socket thread, not awaited: true means only that the connection was up. A write accepted
    // here still goes out if the connection is ended before the socket thread reaches it.
    virtual bool writeData(QByteArray aData);
    // Bytes accepted by writeData that the system has not taken yet: what a peer that does not read leaves
    // piling up in this process.
    qint64 unsentBytes() const { return fUnsent.load(); }
    // Bytes accepted by writeData that the peer has not taken yet: those still in this process and those in the
    // connection's send queue in the system (for TCP: not sent, or sent and not acknowledged; for a local socket
    // the system counts its own bookkeeping of each piece too, a few per cent above the bytes). Only writes make
    // it grow, so any fall is the peer taking bytes, also while a large send queue keeps this process from
    // handing the system anything for a long time. Looked at on the socket thread, where both figures change
    // together, and awaited for at most SendQueueLookMs (then the figure last seen). A connection whose socket
    // thread has ended has only its unsent bytes.
    qint64 untakenBytes();
    static constexpr int SendQueueLookMs = 1000;
    // Bytes received and not read yet: what a read of that many takes without waiting.
    int unreadBytes();
    virtual void flush();
    void doHandshake();
    void myTerminate();

    // Each returns as soon as its answer is known: the socket thread wakes the waiters whenever data arrives
    // or the connection's state changes. A time-out of 0 or less waits without limit.
    // A caller whose own thread has been asked to stop is not kept waiting: the answer is then false.
    bool checkForDataOnSource(int aTimeoutMs);
    // The same wait, also given up (false) as soon as aGiveUp says so; whoever makes it say so calls
    // wakeWaiters(). aGiveUp is asked under the socket's state lock: it only looks at flags.
    bool checkForDataOnSource(int aTimeoutMs, const std::function<bool()>& aGiveUp);
    bool waitConnected(int aTimeoutMs);
    bool waitForEncrypted(int aTimeoutMs);
    // Wakes every waiter so that it looks again at what it waits for and at its thread's stop request.
    void wakeWaiters() { notifyState(); }
    // True as soon as the connection no longer counts as connected (ended here, or by a read that timed out);
    // false when the time is up or the caller's thread is asked to stop first.
    bool waitDisconnected(int aTimeoutMs);

    // Blocks until aCount bytes are there; fails when the connection has ended, when no byte arrived for the
    // read time-out (which also ends the connection) or at once for a count above InboundLimit. It waits for
    // the socket thread's news, not in steps.
    bool readData(qint64 aCount, QByteArray& aData);
    // One line up to and including aTerminator; refused past MaxLineLength bytes.
    bool readLn(QString& aLine, const QString& aTerminator);
    bool readInt32(int& aValue, TByteOrder aOrder);
    bool readInt32(uint& aValue, TByteOrder aOrder);
    bool readInt64(qint64& aValue, TByteOrder aOrder);
    bool writeInt32(int aValue, TByteOrder aOrder);
    bool writeInt32(uint aValue, TByteOrder aOrder);
    bool writeInt64(qint64 aValue, TByteOrder aOrder);

    // ---- The end of the peer's stream: for a reader that must take every byte the peer sent before it closed ----
    // True once the peer has closed its end and every byte it sent before is in the inbound buffer: what is unread
    // then is all that will ever come. Looks only at flags, so a give-up test of a wait may ask it.
    bool isPeerDrained() const;
    // Waits until aCount bytes are unread (true), or until they cannot come (false): the peer is drained, the
    // connection has ended, no byte arrived for the read time-out, the caller's thread was asked to stop, or
    // aGiveUp says so (asked under the state lock: it only looks at flags). The caller gives the read budget that
    // the count needs first; bytes that the budget holds back count as not arriving.
    bool waitUnread(int aCount, const std::function<bool()>& aGiveUp = nullptr);

    void setCertificate(QByteArray& aPem);
    void setPrivateKey(QByteArray& aPem);
    QByteArray realCertificate();


protected:
    // The device's read buffer cap unless a caller sets another: enough for throughput, small enough to bound
    // what a flooding peer can park in the process.
    static constexpr qint64 DefaultDeviceReadBuffer = 1024 * 1024;
    // How long an ending connection may spend sending what it accepted before its end.
    static constexpr int FinalFlushMs = 1000;

    void run() override {}
    // A stop ends the connection.
    void stopRequested() override { myTerminate(); }
    virtual bool internalWriteData(QByteArray& aData);
    virtual void internalDoHandshake() {}
    virtual void internalFlush() {}
    virtual void applyDeviceReadBufferSize(qint64 aBytes);

    // Socket-thread side of a concrete run(): adopt the new device and helper, and retire both at the end.
    void attachDevice(QIODevice* aDevice);
    void runEventLoop();
    void retireDevice();
    void setAddresses(const QString& aPeer, const QString& aLocal);
    // The concrete socket's TLS state, with the waiters woken.
    void setEncrypted(bool aEncrypted);

    // Posts aCall to run on the socket thread in the invoke helper's context; false when there is no helper.
    bool postToHelper(std::function<void(TInvokeHelperSocketBase*)> aCall);
    // Ends the socket thread and waits for it; every concrete destructor calls it before its own members go.
    void stopThread();

    QIODevice* fDevice = nullptr;
    QRecursiveMutex fCertMutex;
    QByteArray fCertificate;
    QByteArray fPrivateKey;
    QByteArray fPeerCertificate;
    QString fPeerAddress;
    QString fLocalAddress;
    QString fHost;
    quint16 fPort = 0;
    qintptr fDescriptor = NoDescriptor;
    std::atomic<bool> fServerSide { false };
    int fReadTimeout = DefaultReadTimeoutMs;
    int fConnectTimeout = 10000;

public slots:
    // Socket-thread handlers of the device's signals.
    virtual void readyReadHandler();
    virtual void disconnectedHandler();
    // Connected directly, so that it runs on the socket thread: notes the peer's close and ends nothing.
    void peerClosedHandler();
    virtual void encryptedHandler() {}
    virtual void bytesWrittenHandler(qlonglong aBytes);

private:
    // Waits until aDone holds (true) or the socket thread has ended, the socket is terminated or the time is
    // up (false). aDone is tested under the state lock, so no wake-up between test and wait is lost.
    bool waitForState(const std::function<bool()>& aDone, int aTimeoutMs,
                      const std::function<bool()>& aGiveUp = nullptr);
    // Wakes every waiter: data arrived, or the connection's state changed.
    void notifyState();
    bool hasEnded() const;
    void resumeDrain();
    // Socket thread: the bytes of the device's send queue in the system; 0 for a device that is not connected.
    qint64 deviceSendQueue() const;

    std::atomic<bool> fConnected { false };
    std::atomic<bool> fEncrypted { false };
    std::atomic<bool> fRunEnded { false };  // set by the socket thread as its run ends
    QMutex fStateMutex;                     // taken before fInboundMutex, never after it
    QWaitCondition fStateChanged;           // data arrived, or the state changed
    QRecursiveMutex fInboundMutex;
    TByteQueue fInbound;
    qint64 fReceived = 0;     // bytes ever moved into fInbound: a read's progress mark
    QElapsedTimer fClock;
    std::atomic<bool> fTerminated { false };
    std::atomic<bool> fPeerClosed { false };
    std::atomic<bool> fDrainPaused { false };
    std::atomic<int> fReadBudget { -1 };
    std::atomic<qint64> fUnsent { 0 };
    std::atomic<qint64> fLastUntaken { 0 }; // the last answer of untakenBytes
    mutable QMutex fHelperMutex; // over fInvokeHelper and the address texts
    TInvokeHelperSocketBase* fInvokeHelper = nullptr;
};
