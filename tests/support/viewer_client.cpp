// The test viewer: plain words over a socket bound to a chosen local address, then the TLS client channel.
#include "viewer_client.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QUuid>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "global_const.h"
#include "my_encryption.h"
#include "my_message.h"
#include "openssl_msg_transport_thread.h"
#include "tcp_socket.h"
#include "version.h"

namespace qovtest {

namespace {

// Every integer on the wire goes big-endian.
constexpr TByteOrder BigEndian = TByteOrder::BigEndian;
// The sleep step, in ms, of every polling loop in this file.
constexpr int PollMs = 5;
// The viewer's side of the protocol: what it encrypts under its session key to keep the session.
const QString ViewerResumePhrase = QStringLiteral("amber falcon over sea");

// A TCP connection from aLocal to 127.0.0.1:aPort, as a descriptor, set up by aSetup (when given) before it
// connects; -1 on failure.
int connectFrom(const QString& aLocal, quint16 aPort, const std::function<bool(int)>& aSetup = {})
{
    // A raw POSIX socket is used so it can be bound to a chosen local address before it connects.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local {};
    local.sin_family = AF_INET;
    sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(aPort);
    // aSetup runs after bind and before connect, so options it sets are in place for the
    // connection. Any failing step closes the descriptor. An aLocal that is not a dotted IPv4
    // address already fails inet_pton.
    if (::inet_pton(AF_INET, aLocal.toLatin1().constData(), &local.sin_addr) != 1
        || ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr) != 1
        || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 || (aSetup && !aSetup(fd))
        || ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

quint32 keyHandle(const QByteArray& aKey)
{
    // Function statics shared by every thread, so each lookup and insert happens under the mutex.
    static QMutex mutex;
    static QHash<QByteArray, quint32> handles; // the registry never forgets a key, so register each once
    QMutexLocker lock(&mutex);
    auto it = handles.find(aKey);
    if (it == handles.end())
        it = handles.insert(aKey, TMyEncryption::addOpenSSLKey(aKey));
    return it.value();
}

// Waits for aDone, letting this thread's events run: the host's close reaches a socket made on this thread only
// through them.
template <class Pred>
bool waitUntil(Pred aDone, int aTimeoutMs)
{
    const QDeadlineTimer deadline(aTimeoutMs);
    for (;;) {
        // aDone is tested before the deadline, so a condition that already holds returns true even
        // with a zero timeout.
        if (aDone())
            return true;
        if (deadline.hasExpired())
            return false;
        // Events run for at most 5 ms, then the thread sleeps 5 ms, so each round takes about 10
        // ms.
        QCoreApplication::processEvents(QEventLoop::AllEvents, PollMs);
        QThread::msleep(PollMs);
    }
}

} // namespace

QByteArray encryptUnder(const QByteArray& aKey, const QString& aText)
{
    QByteArray envelope;
    // The text is encrypted as UTF-16 under the registry handle of aKey.
    TMyEncryption::encryptStrUtf16(keyHandle(aKey), aText, envelope);
    return envelope;
}

QByteArray resumeProof(const QByteArray& aKey, const QString& aPhrase)
{
    // An empty aPhrase stands for the viewer's default phrase.
    return encryptUnder(aKey, aPhrase.isEmpty() ? ViewerResumePhrase : aPhrase);
}

// ---------------------------------------------------------------------------------------------------------------
ViewerConnection::ViewerConnection(const QString& aLocalAddress)
    : fLocalAddress(aLocalAddress)
{
}

ViewerConnection::~ViewerConnection()
{
    if (fChannel) {
        // The channel is asked to stop and the socket is terminated before the wait, so the thread
        // is not left waiting on the socket.
        fChannel->requestInterruption();
        if (fSocket)
            fSocket->myTerminate();
        fChannel->wait();
    }
    // The channel holds a reference to *fSocket, so it is destroyed before the socket.
    fChannel.reset();
    fSocket.reset();
}

bool ViewerConnection::open(quint16 aPort, int aChannelType, const QString& aSessionId)
{
    const int fd = connectFrom(fLocalAddress, aPort, fBeforeConnect);
    if (fd < 0)
        return false;
    fSocket = std::make_unique<TTCPSocket>();
    // The socket takes over the connected descriptor and runs as the TLS client.
    fSocket->setDescriptor(fd);
    fSocket->setTlsRole(TTCPSocket::RoleClient);
    fSocket->start();
    // On failure fSocket stays set; the destructor deals with it.
    if (!fSocket->waitConnected(5000))
        return false;
    // The opening words are protocol version, 0 and channel type, then the session id as a
    // CRLF-ended line. The first failing write stops the rest.
    return writeInt(TVersion::ProtocolVersion) && writeInt(0) && writeInt(aChannelType)
        && write(aSessionId.toUtf8() + "\r\n");
}

bool ViewerConnection::writeInt(int aValue)
{
    // Without a socket, writing fails rather than sending anything.
    return fSocket && fSocket->writeInt32(aValue, BigEndian);
}

bool ViewerConnection::readInt(int& aValue)
{
    if (!fSocket)
        return false;
    // Wait with this thread's events running, so that a host that closes instead of answering is noticed at
    // once rather than after the read time-out.
    waitUntil([this] { return fSocket->checkForDataOnSource(1) || fSocket->isTerminated() || !fSocket->isConnected(); },
              fSocket->readTimeout());
    return fSocket->readInt32(aValue, BigEndian);
}

bool ViewerConnection::write(const QByteArray& aBytes)
{
    return fSocket && fSocket->writeData(aBytes);
}

bool ViewerConnection::proveSessionKey(const QByteArray& aKey)
{
    const QByteArray proof = encryptUnder(aKey, GlobalConst::R_AUTH_TEST_PHRASE);
    int length = 0;
    QByteArray answer;
    QString text;
    // Write the length, then the proof. Then read a positive length, the answer, and its
    // decryption, which must be the same test phrase. A length of 0 or less fails.
    if (!writeInt(proof.size()) || !write(proof) || !readInt(length) || length <= 0
        || !fSocket->readData(length, answer) || !TMyEncryption::decryptStrUtf16(keyHandle(aKey), answer, text)
        || text != GlobalConst::R_AUTH_TEST_PHRASE)
        return false;
    // The 1 confirms to the host that its answer decrypted correctly.
    return writeInt(1);
}

bool ViewerConnection::closedByHost(int aTimeoutMs)
{
    // Without a socket there is nothing left open, so it counts as closed.
    if (!fSocket)
        return true;
    // Bytes the host sent before its close stay readable; they are skipped.
    return waitUntil(
        [this] {
            QByteArray byte;
            // Pending bytes are read one at a time until none is left, so buffered data cannot
            // delay the close from being seen.
            while (!fSocket->isTerminated() && fSocket->checkForDataOnSource(1))
                fSocket->readData(1, byte);
            return fSocket->isTerminated() || !fSocket->isConnected();
        },
        aTimeoutMs);
}

bool ViewerConnection::startTls()
{
    QByteArray none;
    // The TLS channel runs its own thread over the same socket.
    fChannel = std::make_unique<TOpenSSLMsgTransportThread>(*fSocket, false, none, none);
    fChannel->start();
    const QDeadlineTimer deadline(15000);
    // The channel thread is polled every 5 ms for up to 15 s. A thread that has already finished
    // fails at once.
    while (!fChannel->fReady.load()) {
        if (fChannel->isFinished() || deadline.hasExpired())
            return false;
        QThread::msleep(PollMs);
    }
    return true;
}

bool ViewerConnection::send(TMyMessage& aMessage)
{
    QByteArray bytes;
    // Only serialisation can fail here; sendMsg reports nothing back.
    if (!fChannel || !aMessage.serialize(bytes))
        return false;
    fChannel->sendMsg(bytes);
    return true;
}

void ViewerConnection::sendRaw(QByteArray aBytes)
{
    // Bytes go out exactly as given, without serialisation; with no channel they are dropped.
    if (fChannel)
        fChannel->sendMsg(aBytes);
}

bool ViewerConnection::receive(TMyMessage& aMessage, int aTimeoutMs)
{
    if (!fChannel)
        return false;
    const QDeadlineTimer deadline(aTimeoutMs);
    QByteArray bytes;
    // The channel is polled every 5 ms until a message arrives or the deadline passes.
    while (!fChannel->readMsg(bytes)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(PollMs);
    }
    // The reset comes first, so fields absent from the bytes do not keep values from an earlier
    // message.
    aMessage.resetDefault();
    aMessage.unSerialize(bytes);
    return true;
}

bool ViewerConnection::channelEnded(int aTimeoutMs)
{
    // A missing channel counts as ended.
    return !fChannel || waitUntil([this] { return fChannel->isFinished(); }, aTimeoutMs);
}

int ViewerConnection::channelError() const
{
    // -1 stands for "no channel", as opposed to the channel's own error code.
    return fChannel ? fChannel->lastError() : -1;
}

// ---------------------------------------------------------------------------------------------------------------
bool runPreamble777(ViewerConnection& aConnection, PreambleAnswer& aAnswer, const QByteArray& aResumeProof)
{
    if (!aConnection.readInt(aAnswer.hasSession))
        return false;
    // Only when the host's first word is 1 does a length-prefixed proof follow. Without a given
    // proof, 32 'x' bytes are sent.
    if (aAnswer.hasSession == 1) {
        const QByteArray proof = aResumeProof.isEmpty() ? QByteArray(32, 'x') : aResumeProof;
        if (!aConnection.writeInt(proof.size()) || !aConnection.write(proof))
            return false;
    }
    if (!aConnection.writeInt(777))
        return false;
    // The host's words fill aAnswer.words in order. A failed read returns with the rest unfilled.
    for (int& word : aAnswer.words) {
        if (!aConnection.readInt(word))
            return false;
    }
    // The exchange closes as: write 0, read the trailing word, write 0.
    return aConnection.writeInt(0) && aConnection.readInt(aAnswer.trailing) && aConnection.writeInt(0);
}

ViewerLogon logOn(quint16 aPort, const QString& aPassword, const QString& aLocalAddress, const QString& aSessionId,
                  int aBuild)
{
    ViewerLogon result;
    // A fresh UUID is used when no session id is given.
    result.sessionId = aSessionId.isEmpty() ? QUuid::createUuid().toString() : aSessionId;
    ViewerConnection connection(aLocalAddress);
    PreambleAnswer preamble;
    QElapsedTimer sinceConnect;
    sinceConnect.start();
    // The time since the connect began goes into the failure text, as it does for the preamble.
    if (!connection.open(aPort, ViewerConnection::ChannelAuth, result.sessionId)) {
        result.failure = QStringLiteral("preamble not sent (%1 ms after the connect began)").arg(sinceConnect.elapsed());
        return result;
    }
    // No resume proof is passed, so a host that reports a session gets the placeholder bytes.
    if (!runPreamble777(connection, preamble)) {
        result.failure = QStringLiteral("preamble not answered (%1 ms after the connect began; first word %2)")
                             .arg(sinceConnect.elapsed())
                             .arg(preamble.hasSession);
        return result;
    }
    if (!connection.startTls()) {
        result.failure = QStringLiteral("TLS");
        return result;
    }
    // receive() runs with its default timeout. On a mismatch, the failure records the expected
    // code and what came instead.
    auto expect = [&](int aCode, TMyMessage& aMessage) {
        if (connection.receive(aMessage) && aMessage.code == aCode)
            return true;
        result.failure = QStringLiteral("no message %1 (got %2, %3)").arg(aCode).arg(aMessage.code).arg(aMessage.int_32_param);
        return false;
    };
    TMyMessage received;
    // The logon runs as: 2 from the host, 3 with the password, 6 back, 8 with the viewer version
    // and 8 back, 9 and 10 with the session key, then 7 with the proof.
    if (!expect(2, received))
        return result;
    TMyMessage request;
    request.code = 3;
    request.int_32_param = 1;
    request.string_param = aPassword;
    connection.send(request);
    if (!expect(6, received))
        return result;
    TMyMessage version;
    version.code = 8;
    TVersion viewer;
    viewer.product = QStringLiteral("test viewer");
    // With aBuild 0, TVersion's default version is sent.
    if (aBuild != 0)
        viewer.version = aBuild;
    viewer.serialize(version.data);
    connection.send(version);
    if (!expect(8, received))
        return result;
    TMyMessage needKey;
    needKey.code = 9;
    connection.send(needKey);
    if (!expect(10, received))
        return result;
    result.sessionKey = received.data;
    TMyMessage proof;
    proof.code = 7;
    // The proof is a random UUID in plain text next to its encryption under the session key just
    // received.
    proof.string_param = QUuid::createUuid().toString();
    proof.data = encryptUnder(result.sessionKey, proof.string_param);
    connection.send(proof);
    // The host closes the channel once the session is registered.
    if (!connection.channelEnded(10000) || connection.channelError() != 0) {
        result.failure = QStringLiteral("no close after the proof");
        return result;
    }
    result.ok = true;
    return result;
}

std::unique_ptr<ViewerConnection> openProvenChannel(quint16 aPort, int aChannelType, const ViewerLogon& aLogon,
                                                    const QString& aLocalAddress)
{
    auto connection = std::make_unique<ViewerConnection>(aLocalAddress);
    // A new connection of aChannelType for the logged-on session, which must pass the key proof.
    // On failure it is destroyed and null is returned.
    if (!connection->open(aPort, aChannelType, aLogon.sessionId) || !connection->proveSessionKey(aLogon.sessionKey))
        return nullptr;
    return connection;
}

} // namespace qovtest
