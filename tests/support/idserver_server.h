// A test Internet-ID server on loopback: takes control registrations, plays the work-connection exchange and
// relays viewers through the work connections.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>

namespace qovtest {

// How the server plays the work connections that start after it is set.
struct IdWorkScript
{
    // The reply waits until releaseHeldWorks().
    bool holdReply = false;
    // Sent in place of the reply's length, without the reply, when set; the server then waits for the host.
    bool replyLengthOverridden = false;
    qint64 replyLength = 0;
    int replyCode = 1;
    int serverVersion = 70250;
    QString relayKey = QStringLiteral("relay-key");
    // Sent in place of the key's length, without the key, when set.
    bool keyLengthOverridden = false;
    qint32 keyLength = 0;
};

// One connection's first message and what became of the connection.
struct IdConnectionRecord
{
    quint16 arrivalPort = 0;      // the server port the host connected to
    int code = 0;
    qint64 intParam = 0;
    QString pinHash;              // string_param_2
    QByteArray version;           // the "r_version" document
    bool closedByHost = false;
    // Work connections only.
    bool listReceived = false;
    QByteArray addressList;       // the UTF-16LE string-list text
    bool valueReceived = false;
    QByteArray value;             // the check-IP value, UTF-16LE
};

class IdServer
{
public:
    IdServer();
    ~IdServer();

    // One more listener; every listener takes both kinds of connection. Returns the port, 0 on failure.
    quint16 listen(const QHostAddress& aAddress = QHostAddress::LocalHost, quint16 aPort = 0);
    void closeListeners();
    // Where viewers connect to be relayed: each one makes the server announce a work connection (code 5,
    // string_param aAnnounceAddress) on the newest control connection and is piped to the next work connection
    // that finishes its exchange.
    quint16 listenViewers(const QString& aAnnounceAddress = QString());
    void setWorkScript(const IdWorkScript& aScript);
    // Plays the work connections whose reply was held.
    void releaseHeldWorks();

    QList<IdConnectionRecord> controls() const;
    QList<IdConnectionRecord> works() const;
    bool waitForControls(int aCount, int aTimeoutMs) const;
    bool waitForWorks(int aCount, int aTimeoutMs) const;
    // Waits until the given record satisfies aTest.
    bool waitForControl(int aIndex, const std::function<bool(const IdConnectionRecord&)>& aTest, int aTimeoutMs) const;
    bool waitForWork(int aIndex, const std::function<bool(const IdConnectionRecord&)>& aTest, int aTimeoutMs) const;

    // To the newest control connection: a framed message document, or raw bytes.
    void sendToControl(int aCode, const QString& aStringParam = QString());
    void sendRawToControl(const QByteArray& aBytes);

    // Framing of the Internet-ID connections: int64 little-endian length, then the "kvex_message" document.
    static QByteArray frame(int aCode, const QString& aStringParam = QString(), const QByteArray& aData = QByteArray());
    static QByteArray int64Le(qint64 aValue);
    static QByteArray int32Be(qint32 aValue);
    // A whole check-IP channel as a viewer sends it to the host: preamble (version 6, cascade 0, type 22), then
    // the message that stores aValue under aKey.
    static QByteArray checkIpChannel(const QString& aKey, const QString& aValue);

private:
    class Impl;
    void onThread(std::function<void()> aCall) const;
    bool waitFor(const std::function<bool()>& aTest, int aTimeoutMs) const;

    QThread fThread;
    std::unique_ptr<Impl> fImpl;  // lives on fThread
    mutable QMutex fMutex;
    QList<IdConnectionRecord> fControls;
    QList<IdConnectionRecord> fWorks;
};

} // namespace qovtest
