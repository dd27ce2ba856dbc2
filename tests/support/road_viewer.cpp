// A test viewer for the connection road: speaks the preamble, the session-id line and the session-key proof.
#include "road_viewer.h"

#include "global_const.h"
#include "my_encryption.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QtEndian>

namespace qovtest {

// Blocking connect, bounded by WaitTimeout; the result is false when the host does not accept in
// time.
bool RoadViewer::connectTo(quint16 aPort, const QHostAddress& aAddress)
{
    fSocket.connectToHost(aAddress, aPort);
    return fSocket.waitForConnected(WaitTimeout);
}

// Four big-endian bytes: for example, 6 becomes 00 00 00 06.
void RoadViewer::writeInt32(qint32 aValue)
{
    QByteArray bytes(4, '\0');
    qToBigEndian<qint32>(aValue, bytes.data());
    writeBytes(bytes);
}

// Blocks until the bytes are written or WaitTimeout passes; callers get no result.
void RoadViewer::writeBytes(const QByteArray& aBytes)
{
    fSocket.write(aBytes);
    fSocket.waitForBytesWritten(WaitTimeout);
}

// Twelve bytes on the wire: version, cascade and channel type, each a big-endian int32, in that
// order.
void RoadViewer::sendPreamble(quint32 aVersion, qint32 aCascade, qint32 aChannelType)
{
    writeInt32(static_cast<qint32>(aVersion));
    writeInt32(aCascade);
    writeInt32(aChannelType);
}

// The id as UTF-8, terminated by CR LF.
void RoadViewer::sendIdLine(const QString& aId)
{
    writeBytes(aId.toUtf8() + "\r\n");
}

void RoadViewer::sendProof(const QByteArray& aProof)
{
    writeInt32(aProof.size());
    writeBytes(aProof);
}

QByteArray RoadViewer::proofEnvelope(unsigned int aKeyHandle, const QString& aText)
{
    QByteArray envelope;
    TMyEncryption::encryptStrUtf16(aKeyHandle, aText, envelope);
    return envelope;
}

QByteArray RoadViewer::proofEnvelope(unsigned int aKeyHandle)
{
    return proofEnvelope(aKeyHandle, GlobalConst::R_AUTH_TEST_PHRASE);
}

// The host under test may live on this thread (its listener accepts through the event loop), so every
// wait keeps the loop turning.
void RoadViewer::waitStep()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents, StepMs);
    fSocket.waitForReadyRead(StepMs);
}

// When the deadline passes or the socket leaves the connected state, the result still reports
// whether enough bytes were already buffered. A host that sends and then closes still counts as
// having sent.
bool RoadViewer::waitForBytes(qint64 aCount, int aTimeout)
{
    const QDeadlineTimer deadline(aTimeout);
    while (fSocket.bytesAvailable() < aCount) {
        if (deadline.hasExpired() || fSocket.state() != QAbstractSocket::ConnectedState)
            return fSocket.bytesAvailable() >= aCount;
        waitStep();
    }
    return true;
}

bool RoadViewer::readInt32(qint32& aValue, int aTimeout)
{
    QByteArray bytes;
    if (!readBytes(4, bytes, aTimeout))
        return false;
    aValue = qFromBigEndian<qint32>(bytes.constData());
    return true;
}

// Reads exactly aCount bytes; a short read after the wait is reported as false.
bool RoadViewer::readBytes(int aCount, QByteArray& aBytes, int aTimeout)
{
    if (!waitForBytes(aCount, aTimeout))
        return false;
    aBytes = fSocket.read(aCount);
    return aBytes.size() == aCount;
}

// Polls through waitStep, so buffered bytes are left unread.
bool RoadViewer::waitClosed(int aTimeout)
{
    const QDeadlineTimer deadline(aTimeout);
    while (fSocket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired())
        waitStep();
    return fSocket.state() != QAbstractSocket::ConnectedState;
}

// The version is fixed at 6 and the cascade at 0. The answer must be a positive-length block that
// decrypts under aKeyHandle to the test phrase.
bool RoadViewer::openChannel(qint32 aChannelType, const QString& aId, unsigned int aKeyHandle, qint32 aAcknowledge)
{
    sendPreamble(6, 0, aChannelType);
    sendIdLine(aId);
    const QByteArray proof = proofEnvelope(aKeyHandle);
    sendProof(proof);
    qint32 length = 0;
    QByteArray answer;
    if (!readInt32(length) || length <= 0 || !readBytes(length, answer))
        return false;
    QString text;
    // An answer byte-identical to the proof is refused. A host that merely echoed the proof would
    // otherwise pass, because the proof decrypts to the same phrase; differing bytes show that the
    // host encrypted afresh.
    if (answer == proof || !TMyEncryption::decryptStrUtf16(aKeyHandle, answer, text)
        || text != GlobalConst::R_AUTH_TEST_PHRASE)
        return false;
    // The acknowledgement is written only after the host's answer has been checked.
    writeInt32(aAcknowledge);
    return true;
}

bool connectWhileServing(QTcpSocket& aSocket, quint16 aPort, const QHostAddress& aAddress, int aTimeout)
{
    // The spy records the connected signal, so a connection that the host closes straight after
    // still counts. Turning the event loop lets a listener on this thread accept meanwhile.
    QSignalSpy connected(&aSocket, &QTcpSocket::connected);
    aSocket.connectToHost(aAddress, aPort);
    const QDeadlineTimer deadline(aTimeout);
    while (connected.isEmpty() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return !connected.isEmpty();
}

} // namespace qovtest
