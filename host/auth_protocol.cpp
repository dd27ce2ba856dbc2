// TAuthProtocol: the logon preamble, the TLS phase and the handlers of the logon messages.
#include "auth_protocol.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QScopeGuard>
#include <QThread>
#include <QUuid>
#include <QWaitCondition>

#include "host_session.h"
#include "host_session_manager.h"
#include "logon_throttle.h"
#include "my_encryption.h"
#include "my_message.h"
#include "openssl_msg_transport_thread.h"
#include "road_admission.h"
#include "scrypt.h"
#include "tcp_socket.h"
#include "tick_count.h"
#include "version.h"

const QString TAuthProtocol::ResumePhrase = QStringLiteral("amber falcon over sea");

namespace {
constexpr int CycleSleepMs = 20;
constexpr int ReadyPollMs = 10;
constexpr TByteOrder BigEndian = TByteOrder::BigEndian;
}

// Handles the received messages of one logon one at a time, in arrival order, so that no handler ever holds up
// the channel's turns and no two handlers share the step flags or the pending session.
// Owner: processLogonNextgen, which starts it once the channel is ready. Stop request: the logon's stopRequested,
// the one signal this thread pauses on, waiting for a message as well as for its password's turn, so that either
// wait ends at once. Awaited by: processLogonNextgen's scope guard, before the logon object can go.
class TAuthMessageWorker : public QThread
{
public:
    explicit TAuthMessageWorker(TAuthProtocol& aLogon)
        : fLogon(aLogon)
    {
    }
    ~TAuthMessageWorker() override { wait(); }

    // false when too many messages are already waiting.
    bool enqueue(const QByteArray& aBytes)
    {
        QMutexLocker lock(&fMutex);
        if (fQueue.size() >= TAuthProtocol::MaxPendingMessages)
            return false;
        fQueue.append(aBytes);
        fLogon.stopRequested.wake();
        return true;
    }

    // Waits until every message handed over so far has been handled; false when aTimeoutMs passed first.
    bool waitIdle(int aTimeoutMs)
    {
        const QDeadlineTimer deadline(aTimeoutMs);
        QMutexLocker lock(&fMutex);
        while (!fQueue.isEmpty() || fBusy) {
            if (!fIdle.wait(&fMutex, deadline))
                return false;
        }
        return true;
    }

protected:
    void run() override
    {
        for (;;) {
            QByteArray bytes;
            {
                QMutexLocker lock(&fMutex);
                fBusy = false;
                fIdle.wakeAll();
                while (fQueue.isEmpty()) {
                    // A message handed over meanwhile has woken the pause already.
                    lock.unlock();
                    if (!fLogon.stopRequested.pauseUntil(QDeadlineTimer(QDeadlineTimer::Forever)))
                        return;
                    lock.relock();
                }
                if (fLogon.stopRequested.isRequested())
                    return;
                bytes = fQueue.takeFirst();
                fBusy = true;
            }
            if (fLogon.authenticated.load())
                continue; // the session is settled and the channel is closing
            TMyMessage message;
            message.unSerialize(bytes);
            fLogon.processMessage(message);
        }
    }

private:
    TAuthProtocol& fLogon;
    QMutex fMutex;
    QWaitCondition fIdle;
    QList<QByteArray> fQueue;
    bool fBusy = false; // under fMutex: a message is being handled
};

// ---------------------------------------------------------------------------------------------------------------
TAuthProtocol::TAuthProtocol(THostSessionManager& aRegistry)
    : protocolId(QUuid::createUuid().toString())
    , fRegistry(aRegistry)
{
}

TAuthProtocol::~TAuthProtocol()
{
    {
        QMutexLocker lock(&fPendingSessionMutex);
        if (!fRegistered)
            delete pendingSession;
        pendingSession = nullptr;
    }
    qDeleteAll(sendQueue);
}

void TAuthProtocol::serveChannel(TMySocketBase& aSocket, QString aLogonName, THostSession* aSession, bool aIncoming,
                                 THostSessionManager& aRegistry, TRoadPlace* aPlace)
{
    TAuthProtocol logon(aRegistry);
    logon.incoming = aIncoming;
    logon.fRoadPlace = aPlace;
    logon.processLogon(aSocket, aSession, aLogonName);
}

void TAuthProtocol::processLogon(TMySocketBase& aSocket, THostSession* aSession, QString aLogonName)
{
    // A viewer may start its TLS handshake right behind its last plain word, on every path. So the socket takes
    // exactly the plain bytes that each step expects, the next word's limit set before the write that asks for
    // it, and its device hands them over one byte at a time; what follows stays with the connection for TLS,
    // whose channel lifts both limits.
    aSocket.limitUnreadBytes(4);
    aSocket.setDeviceReadBufferSize(1);
    int resumeOk = 0;
    if (aSession) {
        int length = 0;
        QByteArray proof;
        if (!aSocket.writeInt32(1, BigEndian) || !aSocket.readInt32(length, BigEndian))
            return;
        if (length < 1 || length > MaxResumeProofLength)
            return;
        aSocket.limitUnreadBytes(length);
        if (!aSocket.readData(length, proof))
            return;
        aSocket.limitUnreadBytes(4);
        QString text;
        if (TMyEncryption::decryptStrUtf16(aSession->keyHandle, proof, text) && text == ResumePhrase)
            resumeOk = 1;
    } else if (!aSocket.writeInt32(0, BigEndian)) {
        return;
    }

    int request = 0;
    if (!aSocket.readInt32(request, BigEndian))
        return;
    if (request == RequestNewLogon) {
        int unused = 0;
        aSocket.limitUnreadBytes(4);
        if (!aSocket.writeInt32(RequestNewLogon, BigEndian) || !aSocket.writeInt32(TVersion::BuildNumber, BigEndian)
            || !aSocket.writeInt32(TVersion::ProtocolVersion, BigEndian) || !aSocket.writeInt32(resumeOk, BigEndian)
            || !aSocket.readInt32(unused, BigEndian))
            return;
        aSocket.limitUnreadBytes(4);
        if (!aSocket.writeInt32(0, BigEndian))
            return;
        aSocket.flush();
        if (!aSocket.readInt32(unused, BigEndian))
            return;
    } else {
        aSocket.limitUnreadBytes(0);
        if (!aSocket.writeInt32(resumeOk, BigEndian))
            return;
    }
    if (resumeOk == 1 || request == RequestSessionOnly)
        return;

    // A viewer that names a session without proving it and asks for a logon loses that session.
    if (aSession)
        fRegistry.deleteSession(aSession->id, false);
    peerAddress = aSocket.peerAddress();
    logonName = aLogonName;
    processLogonNextgen(aSocket);
}

void TAuthProtocol::processLogonNextgen(TMySocketBase& aSocket)
{
    auto* tcp = dynamic_cast<TTCPSocket*>(&aSocket);
    if (!tcp)
        return;
    hostMac = TTCPSocket::getMacAddressByIp(aSocket.localAddress());
    QByteArray certificate;
    QByteArray privateKey;
    {
        THostOpt options;
        options.load();
        securityOptions.assign(options.fSecurity);
        certificate = options.fCertificate.certificate;
        privateKey = options.fCertificate.private_key;
    }

    tcp->setTlsRole(TTCPSocket::RoleServer);
    TOpenSSLMsgTransportThread channel(*tcp, true, certificate, privateKey);
    TAuthMessageWorker worker(*this);
    const auto finish = qScopeGuard([&] {
        // A refused message ends the logon at once: closing the socket also ends a read the channel is in.
        if (stopRequested.isRequested())
            aSocket.myTerminate();
        channel.requestStop();
        channel.wait();
        stopRequested.request();
        worker.wait();
        clearLogon();
    });

    channel.start();
    while (!channel.fReady.load()) {
        if (channel.isFinished())
            return;
        QThread::msleep(ReadyPollMs);
    }
    worker.start();

    for (bool firstCycle = true;
         channel.isRunning() && !channel.isInterruptionRequested() && !stopRequested.isRequested(); firstCycle = false) {
        QThread::msleep(CycleSleepMs);
        if (authenticated.load())
            channel.requestClose();
        QByteArray received;
        bool handedOver = false;
        while (!stopRequested.isRequested() && channel.readMsg(received)) {
            handedOver = true;
            if (!worker.enqueue(received))
                stopRequested.request();
        }
        // Quick handlers' answers go out with this cycle instead of waiting for the next one; a slower answer
        // (the password's hash) follows in a later cycle. Either way the queue keeps the order of handling.
        if (handedOver)
            worker.waitIdle(CycleSleepMs);
        QList<QByteArray> outgoing;
        takeQueued(outgoing);
        for (QByteArray& message : outgoing)
            channel.sendMsg(message);
        if (firstCycle)
            queueAnswer(CodeAuthKinds, static_cast<int>(securityOptions.auth_kind), protocolId);
    }
}

bool TAuthProtocol::processMessage(TMyMessage& aMsg)
{
    bool accepted = true;
    switch (aMsg.code) {
    case CodeLogonRequest:
        accepted = msgAuthBeginHandler(aMsg);
        break;
    case CodeKeyProof:
        accepted = msgAuthSuccessHandler(aMsg);
        break;
    case CodeVersion:
        accepted = msgAuthVersionHandler(aMsg);
        break;
    case CodeNeedSessionKey:
        accepted = msgAuthNeedSessionKeyHandler(aMsg);
        break;
    default:
        break;
    }
    if (!accepted)
        stopRequested.request();
    return accepted;
}

void TAuthProtocol::sendMsg(TMyMessage& aMsg)
{
    auto* copy = new TMyMessage;
    copy->assign(aMsg);
    QMutexLocker lock(&fSendQueueMutex);
    sendQueue.append(copy);
}

void TAuthProtocol::queueAnswer(int aCode, int aInt32, const QString& aString, const QByteArray& aData)
{
    TMyMessage message;
    message.code = aCode;
    message.int_32_param = aInt32;
    message.string_param = aString;
    message.data = aData;
    sendMsg(message);
}

void TAuthProtocol::takeQueued(QList<QByteArray>& aOut)
{
    QMutexLocker lock(&fSendQueueMutex);
    for (TMyMessage* message : qAsConst(sendQueue)) {
        QByteArray bytes;
        message->serialize(bytes);
        aOut.append(bytes);
    }
    qDeleteAll(sendQueue);
    sendQueue.clear();
}

void TAuthProtocol::doOTPStep()
{
    otpDone = true;
    {
        QMutexLocker lock(&fPendingSessionMutex);
        // Handlers run one at a time and none runs after the session was registered, so the one replaced here
        // is nobody's.
        if (!fRegistered)
            delete pendingSession;
        pendingSession = new THostSession;
        fRegistered = false;
        fillSession(*pendingSession);
    }
    queueAnswer(CodePasswordAccepted);
}

void TAuthProtocol::fillSession(THostSession& aSession)
{
    aSession.id = logonName;
    aSession.ip = peerAddress;
}

void TAuthProtocol::clearLogon()
{
    passwordOk = false;
    otpDone = false;
    versionDone = false;
}

// ---------------------------------------------------------------------------------------------------------------
bool TAuthProtocol::msgAuthBeginHandler(TMyMessage& aMsg)
{
    kind = aMsg.int_32_param;
    if (!securityOptions.isAuthKindActive(static_cast<uint>(kind.load())))
        return false;
    if (static_cast<uint>(kind.load()) != THostOptSecurity::AuthKindPassword)
        return true;
    if (securityOptions.pwd_hash.isEmpty()) {
        refusePassword(RefusalNoPassword);
        return true;
    }
    // Guessing costs time: the attempt waits its network's turn and delay, while the channel keeps its turns. That
    // wait is the host's, not the viewer's, so the road's deadline does not run meanwhile.
    if (fRoadPlace)
        fRoadPlace->holdDeadline();
    TLogonThrottle::Attempt attempt(TLogonThrottle::instance(), peerAddress, stopRequested);
    // Too many attempts wait already (no answer would be true of the host: the logon ends, and with it the
    // connection, and the viewer may try again), or the logon is ending anyway.
    if (!attempt.acquired())
        return false;
    const QString hash = THostOptSecurity::makePasswordHash(aMsg.string_param);
    if (!hash.isEmpty() && TSCrypt::hashesEqual(hash, securityOptions.pwd_hash)) {
        attempt.succeeded();
        passwordOk = true;
        doOTPStep();
        // A viewer that knows the password holds no place on the road any more.
        if (fRoadPlace)
            fRoadPlace->leaveAsViewer();
    } else {
        refusePassword(RefusalWrongPassword);
        // The viewer's turn again: a fresh deadline for its next try.
        if (fRoadPlace)
            fRoadPlace->renewDeadline();
    }
    return true;
}

void TAuthProtocol::refusePassword(Refusal aRefusal)
{
    clearLogon();
    queueAnswer(CodePasswordRefused, aRefusal);
}

bool TAuthProtocol::msgAuthVersionHandler(TMyMessage& aMsg)
{
    if (!passwordOk.load() || !otpDone.load()) {
        clearLogon();
        return false;
    }
    {
        QMutexLocker lock(&fPendingSessionMutex);
        if (!pendingSession) {
            clearLogon();
            return false;
        }
        pendingSession->peerVersion.unSerialize(aMsg.data);
    }
    QByteArray ours;
    {
        TVersion* current = TVersion::current();
        QMutexLocker lock(current->mutex());
        current->serialize(ours);
    }
    queueAnswer(CodeVersion, 0, hostMac, ours);
    versionDone = true;
    return true;
}

bool TAuthProtocol::msgAuthNeedSessionKeyHandler(TMyMessage& aMsg)
{
    Q_UNUSED(aMsg)
    if (!passwordOk.load()) {
        clearLogon();
        return false;
    }
    QByteArray key;
    {
        QMutexLocker pendingLock(&fPendingSessionMutex);
        if (!pendingSession) {
            clearLogon();
            return false;
        }
        QMutexLocker sessionLock(pendingSession->mutex());
        const quint32 handle = TMyEncryption::generateOpenSSLKey();
        pendingSession->keyHandle = handle;
        if (handle == 0 || !TMyEncryption::getOpenSSLKey(handle, key))
            return false;
    }
    queueAnswer(CodeSessionKey, 0, QString(), key);
    return true;
}

bool TAuthProtocol::msgAuthSuccessHandler(TMyMessage& aMsg)
{
    QMutexLocker lock(&fPendingSessionMutex);
    if (!pendingSession || !passwordOk.load() || !otpDone.load() || !versionDone.load()
        || pendingSession->keyHandle == 0) {
        clearLogon();
        return false;
    }
    QString text;
    if (!TMyEncryption::decryptStrUtf16(pendingSession->keyHandle, aMsg.data, text) || text != aMsg.string_param) {
        clearLogon();
        return false;
    }
    pendingSession->is_direct_connection = incoming;
    const qint64 now = TTickCount::msecSinceEpoch();
    pendingSession->started_time = now;
    pendingSession->lastActivity = now;
    // A refused session (another live one took the id meanwhile) is no logon: the viewer would hold a key that
    // no channel accepts.
    fRegistered = fRegistry.addSession(*pendingSession);
    if (!fRegistered) {
        clearLogon();
        return false;
    }
    authenticated = true;
    return true;
}
