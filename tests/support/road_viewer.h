// A test viewer for the connection road: speaks the preamble, the session-id line and the session-key proof.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QTcpSocket>

namespace qovtest {

// A blocking client on the test's own thread; every wait has a bound.
class RoadViewer
{
public:
    static constexpr int WaitTimeout = 5000;

    bool connectTo(quint16 aPort, const QHostAddress& aAddress = QHostAddress::LocalHost);
    QTcpSocket& socket() { return fSocket; }

    void writeInt32(qint32 aValue);
    void writeBytes(const QByteArray& aBytes);
    void sendPreamble(quint32 aVersion, qint32 aCascade, qint32 aChannelType);
    void sendIdLine(const QString& aId);
    // The proof length followed by the proof bytes.
    void sendProof(const QByteArray& aProof);
    // The envelope of aText's UTF-16LE bytes under the key of aKeyHandle.
    static QByteArray proofEnvelope(unsigned int aKeyHandle, const QString& aText);
    static QByteArray proofEnvelope(unsigned int aKeyHandle);

    bool readInt32(qint32& aValue, int aTimeout = WaitTimeout);
    bool readBytes(int aCount, QByteArray& aBytes, int aTimeout = WaitTimeout);
    // True when the host closes the connection within aTimeout; bytes that arrive meanwhile are kept
    // and counted by unreadBytes().
    bool waitClosed(int aTimeout = WaitTimeout);
    qint64 unreadBytes() const { return fSocket.bytesAvailable(); }

    // Preamble, id line, a proof under aKeyHandle and its check; true when the host answered with the
    // phrase under the same key (fresh IV); the acknowledgement aAcknowledge then follows.
    bool openChannel(qint32 aChannelType, const QString& aId, unsigned int aKeyHandle, qint32 aAcknowledge = 1);

private:
    static constexpr int StepMs = 10;

    void waitStep();
    bool waitForBytes(qint64 aCount, int aTimeout);

    QTcpSocket fSocket;
};

// Connects aSocket while this thread's event loop keeps turning (a listener on this thread accepts meanwhile);
// true once the connection was made, also when the host closed it straight after.
bool connectWhileServing(QTcpSocket& aSocket, quint16 aPort, const QHostAddress& aAddress = QHostAddress::LocalHost,
                         int aTimeout = RoadViewer::WaitTimeout);

} // namespace qovtest
