// A test viewer: the connection road's preamble, the logon (plain preamble and TLS phase) and the session proof.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class TMyMessage;
class TOpenSSLMsgTransportThread;
class TTCPSocket;

namespace qovtest {

// One viewer connection to the host on 127.0.0.1, made from a chosen local address (127.0.0.2 acts as another
// machine). Every integer of the plain parts is big-endian.
class ViewerConnection
{
public:
    static constexpr int ChannelScreen = 1;
    static constexpr int ChannelCommand = 2;
    static constexpr int ChannelAuth = 3;
    static constexpr int ChannelLogOff = 21;

    explicit ViewerConnection(const QString& aLocalAddress = QStringLiteral("127.0.0.1"));
    ~ViewerConnection();

    // Runs on the new socket's descriptor before it connects, for what must be in place before the first byte:
    // the receive buffer that sizes the window offered and the segment size the host is told. False fails open().
    void setBeforeConnect(std::function<bool(int aDescriptor)> aSetup) { fBeforeConnect = std::move(aSetup); }

    // Connects and sends the road's preamble: protocol version 7, cascade 0, the channel type and the id line.
    bool open(quint16 aPort, int aChannelType, const QString& aSessionId);
    bool writeInt(int aValue);
    bool readInt(int& aValue);
    bool write(const QByteArray& aBytes);
    // The road's session-key proof with a non-zero acknowledgement; true when the host proved the key back.
    bool proveSessionKey(const QByteArray& aKey);
    // True when the host has closed the connection within aTimeoutMs (a read then fails).
    bool closedByHost(int aTimeoutMs);

    // The TLS phase as a client channel; true once the hello has been exchanged.
    bool startTls();
    bool send(TMyMessage& aMessage);
    // Any bytes as one message of the channel, of any length.
    void sendRaw(QByteArray aBytes);
    // The next logon message from the host; false when none comes within aTimeoutMs.
    bool receive(TMyMessage& aMessage, int aTimeoutMs = 10000);
    // True when the channel has ended within aTimeoutMs (the host's 30, or the connection's end).
    bool channelEnded(int aTimeoutMs);
    int channelError() const;

    TTCPSocket& socket() { return *fSocket; }

private:
    QString fLocalAddress;
    std::function<bool(int)> fBeforeConnect;
    std::unique_ptr<TTCPSocket> fSocket;
    std::unique_ptr<TOpenSSLMsgTransportThread> fChannel;
};

// The logon preamble with request 777: the resume proof when the host asks for one (aResumeKey), then the four
// words; fills the words the host sent (777, build, protocol, resumeOk) and its final 0.
struct PreambleAnswer
{
    int hasSession = -1;
    int words[4] = { -1, -1, -1, -1 };
    int trailing = -1;
};
bool runPreamble777(ViewerConnection& aConnection, PreambleAnswer& aAnswer, const QByteArray& aResumeProof = {});
// The resume proof for a session key: the resume phrase's envelope under that key.
QByteArray resumeProof(const QByteArray& aKey, const QString& aPhrase = QString());

struct ViewerLogon
{
    bool ok = false;
    QString sessionId;
    QByteArray sessionKey;
    QString failure;   // what went wrong, for test messages
};

// A whole logon: preamble, password, version exchange, session key and its proof; waits for the host's close.
// A non-zero aBuild is the build number of the viewer's version record (the host's rules for old peers use it).
ViewerLogon logOn(quint16 aPort, const QString& aPassword, const QString& aLocalAddress = QStringLiteral("127.0.0.1"),
                  const QString& aSessionId = QString(), int aBuild = 0);

// A new channel of a logged-on viewer that passes the session-key proof; null when the host refuses it.
std::unique_ptr<ViewerConnection> openProvenChannel(quint16 aPort, int aChannelType, const ViewerLogon& aLogon,
                                                    const QString& aLocalAddress = QStringLiteral("127.0.0.1"));

// The envelope of aText under aKey, as the viewer makes it for message 7 and the proofs.
QByteArray encryptUnder(const QByteArray& aKey, const QString& aText);

} // namespace qovtest
