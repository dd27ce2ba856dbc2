// Shared socket-thread machinery: inbound buffer, blocking reads with an inactivity time-out, posted writes.
#include "my_socket_base.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QIODevice>
#include <QLocalSocket>
#include <QMutexLocker>
#include <QSemaphore>
#include <QtEndian>

#include <algorithm>
#include <memory>

#include <linux/sockios.h>
#include <sys/ioctl.h>

// ---------------------------------------------------------------------------------------------------------------
char* TByteQueue::extend(int aCount)
{
    const int old = fBytes.size();
    fBytes.resize(old + aCount);
    return fBytes.data() + old;
}

void TByteQueue::consume(int aCount)
{
    fHead += aCount;
    if (fHead >= fBytes.size()) {
        fBytes.clear();
        fHead = 0;
    } else if (fHead >= fBytes.size() / 2) {
        fBytes.remove(0, fHead);
        fHead = 0;
    }
}

QByteArray TByteQueue::take(int aCount)
{
    QByteArray out(data(), aCount);
    consume(aCount);
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
TInvokeHelperSocketBase::TInvokeHelperSocketBase(TMySocketBase* aSocket)
    : fSocket(aSocket)
{
}

bool TInvokeHelperSocketBase::writeData(QByteArray aData)
{
    // A write that TMySocketBase accepted while the connection was up is carried out even if the connection
    // has been ended since: its bytes go out before the device closes.
    if (!fSocket)
        return false;
    if (fSocket->internalWriteData(aData))
        return true;
    fSocket->fUnsent -= aData.size();
    return false;
}

void TInvokeHelperSocketBase::doHandshake()
{
    if (fSocket && !fSocket->isTerminated())
        fSocket->internalDoHandshake();
}

void TInvokeHelperSocketBase::flush()
{
    if (fSocket && !fSocket->isTerminated())
        fSocket->internalFlush();
}

// ---------------------------------------------------------------------------------------------------------------
TMySocketBase::TMySocketBase()
{
    fClock.start();
    // Emitted on the socket thread as its run ends (stopThread awaits it): the waiters learn of
    // the end from this, not from polling the thread's state.
    connect(this, &QThread::finished, this, [this] {
        fRunEnded = true;
        notifyState();
    }, Qt::DirectConnection);
}

TMySocketBase::~TMySocketBase()
{
    stopThread();
}

void TMySocketBase::stopThread()
{
    // Always awaited: while the thread is emitting its finished signal, isRunning() already answers false, and
    // the handler of that signal still uses this object.
    requestStop();
    wait();
}

QString TMySocketBase::peerAddress() const
{
    QMutexLocker lock(&fHelperMutex);
    return fPeerAddress;
}

QString TMySocketBase::localAddress() const
{
    QMutexLocker lock(&fHelperMutex);
    return fLocalAddress;
}

void TMySocketBase::setAddresses(const QString& aPeer, const QString& aLocal)
{
    QMutexLocker lock(&fHelperMutex);
    fPeerAddress = aPeer;
    fLocalAddress = aLocal;
}

bool TMySocketBase::postToHelper(std::function<void(TInvokeHelperSocketBase*)> aCall)
{
    QMutexLocker lock(&fHelperMutex);
    TInvokeHelperSocketBase* helper = fInvokeHelper;
    if (!helper)
        return false;
    return QMetaObject::invokeMethod(
        helper, [helper, call = std::move(aCall)] { call(helper); }, Qt::QueuedConnection);
}

void TMySocketBase::attachDevice(QIODevice* aDevice)
{
    fDevice = aDevice;
    {
        QMutexLocker lock(&fHelperMutex);
        fInvokeHelper = new TInvokeHelperSocketBase(this);
    }
    connect(aDevice, &QIODevice::readyRead, this, &TMySocketBase::readyReadHandler, Qt::DirectConnection);
    connect(aDevice, &QIODevice::bytesWritten, this, &TMySocketBase::bytesWrittenHandler, Qt::DirectConnection);
}

void TMySocketBase::runEventLoop()
{
    applyDeviceReadBufferSize(DefaultDeviceReadBuffer);
    fConnected = true;
    notifyState();
    if (!fTerminated)
        exec();
}

void TMySocketBase::retireDevice()
{
    fConnected = false;
    notifyState();
    TInvokeHelperSocketBase* helper = nullptr;
    {
        QMutexLocker lock(&fHelperMutex);
        std::swap(helper, fInvokeHelper);
    }
    // Writes accepted while the connection was up still go out (an answer written just before the end, for
    // one), within a bounded time.
    if (helper && fDevice && fDevice->isOpen()) {
        QCoreApplication::sendPostedEvents(helper, QEvent::MetaCall);
        QDeadlineTimer deadline(FinalFlushMs);
        while (fDevice->bytesToWrite() > 0 && !deadline.hasExpired()
               && fDevice->waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
        }
    }
    delete helper;
    if (fDevice) {
        fDevice->disconnect();
        fDevice->close();
        delete fDevice;
        fDevice = nullptr;
    }
}

void TMySocketBase::applyDeviceReadBufferSize(qint64 aBytes)
{
    Q_UNUSED(aBytes)
}

void TMySocketBase::setDeviceReadBufferSize(qint64 aBytes)
{
    const qint64 size = aBytes > 0 ? aBytes : DefaultDeviceReadBuffer;
    postToHelper([this, size](TInvokeHelperSocketBase*) {
        applyDeviceReadBufferSize(size);
        readyReadHandler();
    });
}

void TMySocketBase::setReadBudget(int aBytes)
{
    {
        // Under the inbound lock, so that no drain still running with the old budget follows this call.
        QMutexLocker lock(&fInboundMutex);
        fReadBudget = aBytes < 0 ? -1 : aBytes;
    }
    resumeDrain();
}

void TMySocketBase::limitUnreadBytes(int aBytes)
{
    {
        QMutexLocker lock(&fInboundMutex);
        fReadBudget = std::max(0, aBytes - fInbound.size());
    }
    resumeDrain();
}

void TMySocketBase::setEncrypted(bool aEncrypted)
{
    fEncrypted = aEncrypted;
    notifyState();
}

void TMySocketBase::notifyState()
{
    // Under the lock that every waiter holds from its test to its wait, so no news falls in between.
    QMutexLocker lock(&fStateMutex);
    fStateChanged.wakeAll();
}

bool TMySocketBase::hasEnded() const
{
    return fRunEnded || fTerminated || !isRunning() || isFinished();
}

void TMySocketBase::resumeDrain()
{
    postToHelper([this](TInvokeHelperSocketBase*) { readyReadHandler(); });
}

// ---------------------------------------------------------------------------------------------------------------
void TMySocketBase::readyReadHandler()
{
    if (!fDevice)
        return;
    {
        QMutexLocker lock(&fInboundMutex);
        const qint64 available = fDevice->bytesAvailable();
        qint64 take = std::min<qint64>(available, InboundLimit - fInbound.size());
        const int budget = fReadBudget.load();
        if (budget >= 0)
            take = std::min<qint64>(take, budget);
        if (take > 0) {
            char* room = fInbound.extend(static_cast<int>(take));
            const qint64 got = std::max<qint64>(fDevice->read(room, take), 0);
            fInbound.keep(static_cast<int>(got), static_cast<int>(take));
            fReceived += got;
            if (budget >= 0)
                fReadBudget = budget - static_cast<int>(got);
        }
        // Bytes left on the device wait for a reader to make room (or for a new budget).
        fDrainPaused = fDevice->bytesAvailable() > 0;
    }
    notifyState();
}

void TMySocketBase::disconnectedHandler()
{
    fConnected = false;
    myTerminate();
    exit(0);
}

void TMySocketBase::peerClosedHandler()
{
    fPeerClosed = true;
    wakeWaiters();
}

void TMySocketBase::bytesWrittenHandler(qlonglong aBytes)
{
    fUnsent -= aBytes;
}

bool TMySocketBase::internalWriteData(QByteArray& aData)
{
    if (aData.isEmpty() || !fDevice || !fDevice->isOpen())
        return false;
    return fDevice->write(aData) > 0;
}

// ---------------------------------------------------------------------------------------------------------------
bool TMySocketBase::writeData(QByteArray aData)
{
    if (fTerminated || !fConnected)
        return false;
    const qint64 size = aData.size();
    fUnsent += size;
    if (postToHelper([aData](TInvokeHelperSocketBase* aHelper) { aHelper->writeData(aData); }))
        return true;
    fUnsent -= size;
    return false;
}

qint64 TMySocketBase::untakenBytes()
{
    if (QThread::currentThread() == this)
        return fUnsent.load() + deviceSendQueue();
    struct TLook
    {
        QSemaphore done;
    };
    // Shared with the posted call, which may run after this wait has given up, or never.
    const auto look = std::make_shared<TLook>();
    // An answer that comes after this wait has given up is still kept for the next caller.
    const bool posted = postToHelper([this, look](TInvokeHelperSocketBase*) {
        fLastUntaken = fUnsent.load() + deviceSendQueue();
        look->done.release();
    });
    if (!posted)
        return fUnsent.load();
    look->done.tryAcquire(1, SendQueueLookMs);
    return fLastUntaken.load();
}

qint64 TMySocketBase::deviceSendQueue() const
{
    // Both kinds of device are sockets of the system; the descriptor is the device's own, read only here on the
    // socket thread, where the device may close it.
    qintptr descriptor = -1;
    if (const auto* tcp = qobject_cast<const QAbstractSocket*>(fDevice)) {
        if (tcp->state() == QAbstractSocket::ConnectedState)
            descriptor = tcp->socketDescriptor();
    } else if (const auto* local = qobject_cast<const QLocalSocket*>(fDevice)) {
        if (local->state() == QLocalSocket::ConnectedState)
            descriptor = local->socketDescriptor();
    }
    int queued = 0;
    if (descriptor < 0 || ::ioctl(static_cast<int>(descriptor), SIOCOUTQ, &queued) != 0)
        return 0;
    return queued;
}

void TMySocketBase::flush()
{
    if (!fTerminated && fConnected)
        postToHelper([](TInvokeHelperSocketBase* aHelper) { aHelper->flush(); });
}

void TMySocketBase::doHandshake()
{
    if (!fTerminated && fConnected)
        postToHelper([](TInvokeHelperSocketBase* aHelper) { aHelper->doHandshake(); });
}

void TMySocketBase::myTerminate()
{
    if (fTerminated.exchange(true))
        return;
    // Quits the socket thread's event loops (a connect in progress too) and its pause (a name lookup's).
    quit();
    wakePause();
    // A read or a wait in progress learns of the end at once.
    notifyState();
}

bool TMySocketBase::waitForState(const std::function<bool()>& aDone, int aTimeoutMs,
                                 const std::function<bool()>& aGiveUp)
{
    const QDeadlineTimer deadline(aTimeoutMs > 0 ? aTimeoutMs : -1);
    const QThread* caller = QThread::currentThread();
    QMutexLocker lock(&fStateMutex);
    for (;;) {
        if (aDone())
            return true;
        if (hasEnded() || deadline.hasExpired() || caller->isInterruptionRequested() || (aGiveUp && aGiveUp()))
            return false;
        fStateChanged.wait(&fStateMutex, deadline);
    }
}

int TMySocketBase::unreadBytes()
{
    QMutexLocker lock(&fInboundMutex);
    return fInbound.size();
}

bool TMySocketBase::checkForDataOnSource(int aTimeoutMs)
{
    return checkForDataOnSource(aTimeoutMs, nullptr);
}

bool TMySocketBase::checkForDataOnSource(int aTimeoutMs, const std::function<bool()>& aGiveUp)
{
    return waitForState(
        [this] {
            QMutexLocker lock(&fInboundMutex);
            return fInbound.size() > 0;
        },
        aTimeoutMs, aGiveUp);
}

// A socket that has ended answers false even with its flag still set.
bool TMySocketBase::waitConnected(int aTimeoutMs)
{
    return waitForState([this] { return !hasEnded() && fConnected.load(); }, aTimeoutMs);
}

bool TMySocketBase::waitForEncrypted(int aTimeoutMs)
{
    return waitForState([this] { return !hasEnded() && fEncrypted.load(); }, aTimeoutMs);
}

bool TMySocketBase::waitDisconnected(int aTimeoutMs)
{
    return waitForState([this] { return hasEnded() || !fConnected.load(); }, aTimeoutMs);
}

bool TMySocketBase::readData(qint64 aCount, QByteArray& aData)
{
    if (fTerminated || !fConnected)
        return false;
    aData.clear();
    if (aCount <= 0)
        return true;
    if (aCount > InboundLimit)
        return false; // more than the inbound buffer is ever allowed to hold

    const int count = static_cast<int>(aCount);
    // The state lock is held from each look to the wait that follows it, so no news is missed in between; the
    // wait ends with the socket thread's news (data, or the end) or when the read time-out is reached.
    QMutexLocker state(&fStateMutex);
    qint64 lastProgress = 0;
    qint64 lastReceived = 0;
    {
        QMutexLocker lock(&fInboundMutex);
        lastProgress = fClock.elapsed();
        lastReceived = fReceived;
    }
    for (;;) {
        qint64 now = 0;
        {
            QMutexLocker lock(&fInboundMutex);
            now = fClock.elapsed();
            if (fInbound.size() >= count) {
                aData = fInbound.take(count);
                const bool paused = fDrainPaused.load();
                lock.unlock();
                state.unlock();
                if (paused)
                    resumeDrain();
                return true;
            }
            if (fReceived != lastReceived) {
                lastReceived = fReceived;
                lastProgress = now;
            }
        }
        if (fTerminated || !fConnected)
            return false;
        const qint64 left = lastProgress + fReadTimeout - now;
        if (left <= 0) {
            state.unlock();
            requestStop(); // ends the connection
            return false;
        }
        fStateChanged.wait(&fStateMutex, QDeadlineTimer(left));
    }
}

// ---------------------------------------------------------------------------------------------------------------
bool TMySocketBase::isPeerDrained() const
{
    // The socket thread notes the peer's close after it has moved or parked the last bytes, and a parked byte keeps
    // the drain paused until a later pass has moved it.
    return fPeerClosed.load() && !fDrainPaused.load();
}

bool TMySocketBase::waitUnread(int aCount, const std::function<bool()>& aGiveUp)
{
    const auto enough = [this, aCount] {
        QMutexLocker lock(&fInboundMutex);
        return fInbound.size() >= aCount;
    };
    const auto received = [this] {
        QMutexLocker lock(&fInboundMutex);
        return fReceived;
    };
    const QThread* caller = QThread::currentThread();
    for (;;) {
        const qint64 before = received();
        if (waitForState(enough, fReadTimeout, [&] { return isPeerDrained() || (aGiveUp && aGiveUp()); }))
            return true;
        // Only a wait that ran out its time while bytes kept arriving goes on.
        if (isPeerDrained() || hasEnded() || caller->isInterruptionRequested() || (aGiveUp && aGiveUp())
            || received() == before)
            return enough();
    }
}

// ---------------------------------------------------------------------------------------------------------------
bool TMySocketBase::readLn(QString& aLine, const QString& aTerminator)
{
    aLine.clear();
    const QByteArray terminator = aTerminator.toLatin1();
    if (terminator.isEmpty())
        return false;
    QByteArray line;
    while (line.size() < MaxLineLength) {
        QByteArray byte;
        if (!readData(1, byte))
            return false;
        line.append(byte);
        if (line.endsWith(terminator)) {
            const int zero = line.indexOf('\0');
            aLine = QString::fromUtf8(zero >= 0 ? line.left(zero) : line);
            return true;
        }
    }
    return false; // no terminator within the longest line accepted
}

namespace {
template <typename T> bool readInteger(TMySocketBase& aSocket, T& aValue, TByteOrder aOrder)
{
    QByteArray bytes;
    if (!aSocket.readData(sizeof(T), bytes))
        return false;
    aValue = TWireReader::decode<T>(bytes.constData(), aOrder);
    return true;
}
} // namespace

bool TMySocketBase::readInt32(int& aValue, TByteOrder aOrder) { return readInteger<qint32>(*this, aValue, aOrder); }
bool TMySocketBase::readInt32(uint& aValue, TByteOrder aOrder) { return readInteger<quint32>(*this, aValue, aOrder); }
bool TMySocketBase::readInt64(qint64& aValue, TByteOrder aOrder) { return readInteger<qint64>(*this, aValue, aOrder); }
bool TMySocketBase::writeInt32(int aValue, TByteOrder aOrder) { return writeData(TWireWriter::encode<qint32>(aValue, aOrder)); }
bool TMySocketBase::writeInt32(uint aValue, TByteOrder aOrder) { return writeData(TWireWriter::encode<quint32>(aValue, aOrder)); }
bool TMySocketBase::writeInt64(qint64 aValue, TByteOrder aOrder) { return writeData(TWireWriter::encode<qint64>(aValue, aOrder)); }

void TMySocketBase::setCertificate(QByteArray& aPem)
{
    QMutexLocker lock(&fCertMutex);
    fCertificate = aPem;
}

void TMySocketBase::setPrivateKey(QByteArray& aPem)
{
    QMutexLocker lock(&fCertMutex);
    fPrivateKey = aPem;
}

QByteArray TMySocketBase::realCertificate()
{
    QMutexLocker lock(&fCertMutex);
    return fPeerCertificate;
}

