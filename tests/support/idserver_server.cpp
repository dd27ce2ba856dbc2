// The test Internet-ID server: every socket lives on the server's own event-loop thread.
#include "idserver_server.h"

#include "my_message.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <QTest>

#include <algorithm>
#include <deque>

namespace qovtest {

namespace {

// Each UTF-16 code unit is written low byte first, so an n-character string gives 2n bytes;
// playWork uses this for the relay key.
QByteArray utf16Le(const QString& aText)
{
    QByteArray bytes;
    for (const QChar c : aText) {
        const ushort unit = c.unicode();
        bytes.append(static_cast<char>(unit & 0xff));
        bytes.append(static_cast<char>(unit >> 8));
    }
    return bytes;
}

// The reply frame that playWork sends carries this as its data. Only the inner version element
// takes aVersion; the root element's attribute stays fixed.
QByteArray versionDocument(int aVersion)
{
    return QStringLiteral("<?xml version='1.0'?>\n<r_version version=\"70250\">\n <product>IDS</product>\n"
                          " <version>%1</version>\n</r_version>\n")
        .arg(aVersion)
        .toUtf8();
}

} // namespace

// All of this object's state lives on the server thread, and the public IdServer methods reach it
// only through onThread. Records go into the owner's lists under the owner's mutex, so test
// threads can read them at any time.
class IdServer::Impl : public QObject
{
public:
    // A control connection goes from Hello to Control, and to Idle once closed. A work connection
    // goes from Hello to Idle, then WorkList, WorkValue and Ready, and to Relay once paired. A
    // viewer starts Idle and goes straight to Relay when it is paired.
    enum class State { Hello, Control, WorkList, WorkValue, Ready, Relay, Idle };

    struct Conn
    {
        QTcpSocket* socket = nullptr;
        quint16 port = 0;
        State state = State::Hello;
        QByteArray buffer;
        bool isWork = false;
        // This is an index into fWorks or fControls, chosen by isWork. It stays -1 for viewers and
        // for connections whose first message never came, and closed() relies on that.
        int record = -1;
        Conn* partner = nullptr;
    };

    explicit Impl(IdServer& aOwner)
        : fOwner(aOwner)
    {
    }

    // This runs on the server thread, because IdServer's destructor resets fImpl through onThread,
    // so every socket is deleted on the thread it lives on. Disconnecting from this object first
    // stops the socket's signals from reaching receive() or closed() while the object is being
    // torn down.
    ~Impl() override
    {
        for (Conn* conn : fConns) {
            conn->socket->disconnect(this);
            delete conn->socket;
            delete conn;
        }
        qDeleteAll(fServers);
        delete fViewerServer;
    }

    quint16 listen(const QHostAddress& aAddress, quint16 aPort)
    {
        // The listener has no parent and is owned through fServers. With aPort 0 the system picks
        // a free port, and serverPort() reports it.
        auto* server = new QTcpServer;
        if (!server->listen(aAddress, aPort)) {
            delete server;
            return 0;
        }
        fServers.append(server);
        QObject::connect(server, &QTcpServer::newConnection, this, [this, server] {
            // One newConnection signal can stand for several queued connections, so the loop
            // drains them all. Each connection records this listener's port.
            while (QTcpSocket* socket = server->nextPendingConnection())
                adopt(socket, server->serverPort(), false);
        });
        return server->serverPort();
    }

    void closeListeners()
    {
        qDeleteAll(fServers);
        fServers.clear();
    }

    quint16 listenViewers(const QString& aAnnounce)
    {
        // The announce text is replaced on every call, even when the viewer listener already
        // exists, so only viewers that arrive afterwards announce the new text. The listener
        // itself is made only once, on a loopback port that the system picks.
        fAnnounce = aAnnounce;
        if (!fViewerServer) {
            fViewerServer = new QTcpServer;
            if (!fViewerServer->listen(QHostAddress::LocalHost, 0))
                return 0;
            QObject::connect(fViewerServer, &QTcpServer::newConnection, this, [this] {
                while (QTcpSocket* socket = fViewerServer->nextPendingConnection())
                    adopt(socket, fViewerServer->serverPort(), true);
            });
        }
        return fViewerServer->serverPort();
    }

    void sendToControl(const QByteArray& aBytes)
    {
        // The loop walks from the newest connection backwards, so the most recently registered
        // control that is still open gets the bytes. Closed controls are skipped because closed()
        // turns them Idle. With no control connection nothing is sent.
        for (auto it = fConns.rbegin(); it != fConns.rend(); ++it) {
            if ((*it)->state == State::Control) {
                (*it)->socket->write(aBytes);
                return;
            }
        }
    }

    // setWorkScript writes this on the server thread. playWork copies it when it runs, so a held
    // work connection plays the script that is current at release, not the one current at its
    // arrival.
    IdWorkScript fScript;

private:
    void adopt(QTcpSocket* aSocket, quint16 aPort, bool aViewer)
    {
        aSocket->setParent(nullptr); // the connection outlives a closed listener
        auto* conn = new Conn;
        conn->socket = aSocket;
        conn->port = aPort;
        // fConns keeps arrival order and never shrinks. sendToControl relies on that order, and so
        // does pair().
        fConns.push_back(conn);
        QObject::connect(aSocket, &QTcpSocket::readyRead, this, [this, conn] { receive(conn); });
        QObject::connect(aSocket, &QTcpSocket::disconnected, this, [this, conn] { closed(conn); });
        // A viewer sends no first message. It waits Idle in the queue, with its bytes kept in its
        // buffer. Its arrival makes the newest control receive a code-5 frame carrying the
        // announce text.
        if (aViewer) {
            conn->state = State::Idle;
            fWaitingViewers.push_back(conn);
            sendToControl(IdServer::frame(5, fAnnounce));
        }
    }

    void receive(Conn* aConn)
    {
        aConn->buffer += aConn->socket->readAll();
        // A single read can carry several whole messages, for example the address list and the
        // value together, so step runs until it makes no progress.
        for (bool progress = true; progress;)
            progress = step(aConn);
    }

    // Takes a length-prefixed piece off the buffer once it is whole.
    static bool take(QByteArray& aBuffer, int aHeader, qint64 aLength, QByteArray& aPiece)
    {
        // With a header of 4 and a length of 10, 14 bytes must be buffered. The piece is bytes 4
        // to 13, and all 14 bytes leave the buffer. A negative length is never taken, so that
        // message stays stuck in the buffer.
        if (aLength < 0 || aBuffer.size() < aHeader + aLength)
            return false;
        aPiece = aBuffer.mid(aHeader, static_cast<int>(aLength));
        aBuffer.remove(0, aHeader + static_cast<int>(aLength));
        return true;
    }

    // This returns true only when a whole message was consumed and the new state may have another
    // one to parse.
    bool step(Conn* aConn)
    {
        QByteArray& buffer = aConn->buffer;
        QByteArray piece;
        switch (aConn->state) {
        case State::Hello:
            // The first message has an 8-byte little-endian length. The size check comes before
            // the length is read, so there is never a read past fewer than 8 buffered bytes.
            if (buffer.size() < 8 || !take(buffer, 8, qFromLittleEndian<qint64>(buffer.constData()), piece))
                return false;
            hello(aConn, piece);
            return true;
        case State::WorkList:
        case State::WorkValue: {
            // Work messages after the reply use a 4-byte big-endian length instead.
            if (buffer.size() < 4 || !take(buffer, 4, qFromBigEndian<qint32>(buffer.constData()), piece))
                return false;
            const bool list = aConn->state == State::WorkList;
            update(true, aConn->record, [&](IdConnectionRecord& record) {
                (list ? record.listReceived : record.valueReceived) = true;
                (list ? record.addressList : record.value) = piece;
            });
            if (list) {
                // After the address list the server answers with a big-endian 1 and waits for the
                // value. After the value the connection is Ready, and pair() tries to join it with
                // a waiting viewer.
                aConn->socket->write(IdServer::int32Be(1));
                aConn->state = State::WorkValue;
            } else {
                aConn->state = State::Ready;
                pair();
            }
            return true;
        }
        case State::Relay:
            // Relayed bytes are forwarded as they come, without framing. Without a partner they
            // are dropped.
            if (aConn->partner)
                aConn->partner->socket->write(buffer);
            buffer.clear();
            return false;
        case State::Idle:
            return false; // a viewer's bytes wait for its work connection
        // Control and Ready connections fall here, and whatever they send is discarded.
        default:
            buffer.clear();
            return false;
        }
    }

    void hello(Conn* aConn, const QByteArray& aDocument)
    {
        TMyMessage msg;
        // A control's int_param is anything but 0, and a work connection's is 0. The record's
        // index is the list size just before the append, and it stays valid because nothing here
        // removes records.
        msg.unSerialize(aDocument);
        IdConnectionRecord record;
        record.arrivalPort = aConn->port;
        record.code = msg.code;
        record.intParam = msg.int_param;
        record.pinHash = msg.string_param_2;
        record.version = msg.data;
        aConn->isWork = msg.int_param == 0;
        {
            QMutexLocker lock(&fOwner.fMutex);
            QList<IdConnectionRecord>& list = aConn->isWork ? fOwner.fWorks : fOwner.fControls;
            aConn->record = list.size();
            list.append(record);
        }
        if (!aConn->isWork) {
            aConn->state = State::Control;
            return;
        }
        aConn->state = State::Idle;
        // Whether to hold is decided when the first message arrives. What is played is decided at
        // release.
        if (fScript.holdReply)
            fHeld.push_back(aConn);
        else
            playWork(aConn);
    }

public:
    void releaseHeldWorks()
    {
        // closed() removes closed connections from fHeld, so only held connections that are still
        // open are played here.
        for (Conn* conn : fHeld)
            playWork(conn);
        fHeld.clear();
    }

private:
    // The server's side of the exchange up to the host's address list.
    void playWork(Conn* aConn)
    {
        // With the reply length overridden, only those 8 bytes go out. The connection stays Idle,
        // and whatever the host sends next stays unparsed in its buffer.
        const IdWorkScript script = fScript;
        if (script.replyLengthOverridden) {
            aConn->socket->write(IdServer::int64Le(script.replyLength));
            return;
        }
        aConn->socket->write(IdServer::frame(script.replyCode, QString(), versionDocument(script.serverVersion)));
        aConn->socket->write(IdServer::frame(1, QStringLiteral("second")));
        if (script.keyLengthOverridden) {
            aConn->socket->write(IdServer::int32Be(script.keyLength));
            return;
        }
        // The default key "relay-key" has 9 characters, so 18 bytes follow a big-endian length of
        // 18.
        const QByteArray key = utf16Le(script.relayKey);
        aConn->socket->write(IdServer::int32Be(key.size()) + key);
        aConn->state = State::WorkList;
    }

    // Joins the oldest waiting viewer with the oldest work connection that finished its exchange.
    void pair()
    {
        // The work connection is the earliest in arrival order that is Ready and unpartnered, and
        // the viewer is the one that has waited longest. If either is missing, both keep waiting.
        Conn* work = nullptr;
        for (Conn* conn : fConns) {
            if (conn->isWork && conn->state == State::Ready && !conn->partner) {
                work = conn;
                break;
            }
        }
        if (!work || fWaitingViewers.empty())
            return;
        Conn* viewer = fWaitingViewers.front();
        fWaitingViewers.pop_front();
        work->partner = viewer;
        viewer->partner = work;
        work->state = State::Relay;
        viewer->state = State::Relay;
        // Stepping both sides flushes what arrived before pairing: the viewer's buffered bytes,
        // and anything the host sent after its value.
        for (Conn* side : {work, viewer})
            step(side);
    }

    void closed(Conn* aConn)
    {
        // The record is marked for both controls and works. Viewers have no record, so they are
        // skipped.
        if (aConn->record >= 0)
            update(aConn->isWork, aConn->record, [](IdConnectionRecord& record) { record.closedByHost = true; });
        if (aConn->state == State::Control)
            aConn->state = State::Idle;
        if (Conn* partner = aConn->partner) {
            // Unlinked first: the partner's close may run this handler again at once.
            partner->partner = nullptr;
            aConn->partner = nullptr;
            // Leftover buffered bytes go to the partner before it is closed. Because the links are
            // already cleared, the partner's own closed() call cannot come back to this
            // connection.
            partner->socket->write(aConn->buffer);
            partner->socket->disconnectFromHost();
        }
        // The Conn itself stays in fConns until the destructor. It only leaves the queues, so it
        // is never paired or played again.
        for (std::deque<Conn*>* queue : {&fWaitingViewers, &fHeld})
            queue->erase(std::remove(queue->begin(), queue->end(), aConn), queue->end());
    }

    void update(bool aWork, int aIndex, const std::function<void(IdConnectionRecord&)>& aChange)
    {
        QMutexLocker lock(&fOwner.fMutex);
        QList<IdConnectionRecord>& list = aWork ? fOwner.fWorks : fOwner.fControls;
        // An out-of-range index is ignored. The change runs while the owner's mutex is held.
        if (aIndex >= 0 && aIndex < list.size())
            aChange(list[aIndex]);
    }

    IdServer& fOwner;
    QList<QTcpServer*> fServers;
    QTcpServer* fViewerServer = nullptr;
    QString fAnnounce;
    std::deque<Conn*> fConns;
    std::deque<Conn*> fWaitingViewers;
    std::deque<Conn*> fHeld;
};

IdServer::IdServer()
    : fImpl(new Impl(*this))
{
    // Impl is created on the calling thread and then moved. Once the thread starts, queued calls
    // to it run there.
    fImpl->moveToThread(&fThread);
    fThread.start();
}

IdServer::~IdServer()
{
    // Impl is destroyed on its own thread before that thread stops. Stopping first would leave
    // nothing to run the queued call.
    onThread([this] { fImpl.reset(); });
    fThread.quit();
    fThread.wait();
}

void IdServer::onThread(std::function<void()> aCall) const
{
    // The caller blocks until the call has run, so lambdas that capture locals by reference are
    // sound. Calling this from fThread itself would deadlock.
    QMetaObject::invokeMethod(fImpl.get(), aCall, Qt::BlockingQueuedConnection);
}

quint16 IdServer::listen(const QHostAddress& aAddress, quint16 aPort)
{
    quint16 port = 0;
    onThread([&] { port = fImpl->listen(aAddress, aPort); });
    return port;
}

void IdServer::closeListeners()
{
    onThread([this] { fImpl->closeListeners(); });
}

quint16 IdServer::listenViewers(const QString& aAnnounceAddress)
{
    quint16 port = 0;
    onThread([&] { port = fImpl->listenViewers(aAnnounceAddress); });
    return port;
}

void IdServer::setWorkScript(const IdWorkScript& aScript)
{
    onThread([&] { fImpl->fScript = aScript; });
}

void IdServer::releaseHeldWorks()
{
    onThread([this] { fImpl->releaseHeldWorks(); });
}

QList<IdConnectionRecord> IdServer::controls() const
{
    QMutexLocker lock(&fMutex);
    return fControls;
}

QList<IdConnectionRecord> IdServer::works() const
{
    QMutexLocker lock(&fMutex);
    return fWorks;
}

bool IdServer::waitFor(const std::function<bool()>& aTest, int aTimeoutMs) const
{
    // The test runs under fMutex, so it sees fControls and fWorks consistently. It is checked
    // before the deadline, so a condition that already holds returns true even with a timeout of
    // 0.
    QDeadlineTimer deadline(aTimeoutMs);
    for (;;) {
        {
            QMutexLocker lock(&fMutex);
            if (aTest())
                return true;
        }
        if (deadline.hasExpired())
            return false;
        // qWait keeps the caller's event loop running between looks, which are 20 ms apart.
        QTest::qWait(20);
    }
}

bool IdServer::waitForControls(int aCount, int aTimeoutMs) const
{
    return waitFor([&] { return fControls.size() >= aCount; }, aTimeoutMs);
}

bool IdServer::waitForWorks(int aCount, int aTimeoutMs) const
{
    return waitFor([&] { return fWorks.size() >= aCount; }, aTimeoutMs);
}

bool IdServer::waitForControl(int aIndex, const std::function<bool(const IdConnectionRecord&)>& aTest,
                              int aTimeoutMs) const
{
    // The index is checked before aTest is called, so aTest never sees a record that does not
    // exist yet.
    return waitFor([&] { return aIndex < fControls.size() && aTest(fControls[aIndex]); }, aTimeoutMs);
}

bool IdServer::waitForWork(int aIndex, const std::function<bool(const IdConnectionRecord&)>& aTest,
                           int aTimeoutMs) const
{
    return waitFor([&] { return aIndex < fWorks.size() && aTest(fWorks[aIndex]); }, aTimeoutMs);
}

void IdServer::sendToControl(int aCode, const QString& aStringParam)
{
    sendRawToControl(frame(aCode, aStringParam));
}

void IdServer::sendRawToControl(const QByteArray& aBytes)
{
    onThread([&] { fImpl->sendToControl(aBytes); });
}

QByteArray IdServer::frame(int aCode, const QString& aStringParam, const QByteArray& aData)
{
    TMyMessage msg;
    msg.code = aCode;
    msg.string_param = aStringParam;
    msg.data = aData;
    QByteArray document;
    msg.serialize(document);
    // A 100-byte document gives 108 bytes: the 8-byte little-endian length, then the document.
    return int64Le(document.size()) + document;
}

QByteArray IdServer::checkIpChannel(const QString& aKey, const QString& aValue)
{
    TMyMessage msg;
    msg.string_param = aKey;
    msg.string_param_2 = aValue;
    QByteArray document;
    msg.serialize(document);
    // These are four big-endian words followed by the document, with no 8-byte length in front.
    return int32Be(6) + int32Be(0) + int32Be(22) + int32Be(document.size()) + document;
}

QByteArray IdServer::int64Le(qint64 aValue)
{
    QByteArray bytes(8, '\0');
    // For example, 18 becomes 12 00 00 00 00 00 00 00.
    qToLittleEndian<qint64>(aValue, bytes.data());
    return bytes;
}

QByteArray IdServer::int32Be(qint32 aValue)
{
    QByteArray bytes(4, '\0');
    // For example, 1 becomes 00 00 00 01.
    qToBigEndian<qint32>(aValue, bytes.data());
    return bytes;
}

} // namespace qovtest
