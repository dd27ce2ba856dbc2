// TConnectionRoad: the preamble, the session-id line, the session-key proof, and the dispatch by channel type.
#include "connection_road.h"

#include "address_prefix.h"
#include "auth_protocol.h"
#include "check_ip_channel.h"
#include "connection_preamble.h"
#include "descriptor_budget.h"
#include "global_const.h"
#include "global_host.h"
#include "host_cmd_processor_thread.h"
#include "host_session.h"
#include "host_session_manager.h"
#include "log_off_channel.h"
#include "my_encryption.h"
#include "my_socket_base.h"
#include "screen_channel.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QScopeGuard>
#include <QThread>

#include <optional>

namespace {

const QString IdLineTerminator = QStringLiteral("\r\n");

} // namespace

TConnectionRoad::TConnectionRoad()
{
    fAdmission.setLimits(TDescriptorBudget::roadLimits(TDescriptorBudget::limit()));
}

void TConnectionRoad::run(TMySocketBase& aSocket)
{
    if (!fAdmission.isListed(QThread::currentThread()) && !admitHere(aSocket)) {
        aSocket.myTerminate();
        return;
    }
    const auto closeConnection = qScopeGuard([this, &aSocket] {
        leaveRoad();
        aSocket.myTerminate();
    });

    // Field by field, as the viewer sends them: a refused version ends the road before anything else is read.
    QByteArray preambleBytes;
    TConnectionPreamble preamble;
    if (!readPreambleField(aSocket, preambleBytes) || preamble.decode(preambleBytes) == TConnectionPreamble::Refused)
        return;
    if (!readPreambleField(aSocket, preambleBytes))
        return;
    preamble.decode(preambleBytes);
    if (processCascadeConnection(aSocket, preamble.cascade()))
        return;
    processConnectionChannel(aSocket, preambleBytes, aSocket.isServerSide());
}

bool TConnectionRoad::admitHere(TMySocketBase& aSocket)
{
    const QThread* connection = QThread::currentThread();
    const QString source = sourceOf(aSocket);
    // Room that the road has not got now comes once a newcomer on it is no longer spared, or as ended ones go.
    const QDeadlineTimer bound(fAdmission.limits().newcomerMs + 2 * TRoadAdmission::RoomLookMs);
    for (;;) {
        switch (fAdmission.admit(connection, source, [&aSocket] { aSocket.myTerminate(); })) {
        case TRoadAdmission::Admitted:
            return true;
        case TRoadAdmission::SourceFull:
            return false;
        case TRoadAdmission::RoadFull:
            break;
        }
        if (bound.hasExpired() || aSocket.isTerminated())
            return false;
        QThread::msleep(TRoadAdmission::RoomLookMs);
    }
}

bool TConnectionRoad::readPreambleField(TMySocketBase& aSocket, QByteArray& aPreamble)
{
    QByteArray field;
    if (!aSocket.readData(TConnectionPreamble::FieldLength, field))
        return false;
    aPreamble += field;
    return true;
}

QString TConnectionRoad::sourceOf(TMySocketBase& aSocket)
{
    // A connection the host opened itself is a relayed one: its peer is the Internet-ID server.
    return aSocket.isServerSide() ? TAddressPrefix::of(aSocket.peerAddress()) : TRoadAdmission::RelayedSource;
}

void TConnectionRoad::leaveRoad()
{
    fAdmission.leave(QThread::currentThread());
}

bool TConnectionRoad::processCascadeConnection(TMySocketBase&, int)
{
    return false;
}

bool TConnectionRoad::isKnownChannel(int aChannelType)
{
    switch (aChannelType) {
    case ChannelScreen:
    case ChannelCommand:
    case ChannelAuth:
    case ChannelLogOff:
    case ChannelCheckIp:
        return true;
    default:
        return false;
    }
}

void TConnectionRoad::processConnectionChannel(TMySocketBase& aSocket, QByteArray& aPreamble, bool aIncoming)
{
    TConnectionPreamble preamble;
    if (!readPreambleField(aSocket, aPreamble) || preamble.decode(aPreamble) != TConnectionPreamble::Whole)
        return;
    const int type = preamble.channelType();
    // A whole valid preamble: the peer is a viewer at work, which idle connections make room for.
    if (isKnownChannel(type))
        fAdmission.markWorking(QThread::currentThread());
    if (type == ChannelCheckIp) {
        TCheckIpChannel::serve(aSocket);
        return;
    }
    QString line;
    if (!aSocket.readLn(line, IdLineTerminator))
        return;
    const QString id = line.trimmed();
    THostSession* session = TGlobalHost::fSessionManager.getSessionById(id, false);

    if (type != ChannelAuth) {
        if (!session || !readKeyProof(aSocket, *session))
            return;
        // A viewer that has proved its key is never ended for the road's limits.
        fAdmission.leaveAsViewer(QThread::currentThread());
        if (!answerKeyProof(aSocket, *session))
            return;
    }
    // Held until the channel has ended.
    std::optional<TScreenChannelQuota::TPlace> screenPlace;
    if (type == ChannelScreen) {
        screenPlace.emplace(TScreenChannelQuota::instance(), *session);
        if (screenPlace->refusal() != TScreenChannelQuota::NotRefused) {
            refuseScreenChannel(aSocket, screenPlace->refusal());
            return;
        }
    }
    if (!sendAccessRights(aSocket, type, session))
        return;
    TRoadPlace place(fAdmission, QThread::currentThread());
    serveChannel(aSocket, type, id, session, aIncoming, place, screenPlace ? &*screenPlace : nullptr);
}

bool TConnectionRoad::readKeyProof(TMySocketBase& aSocket, THostSession& aSession)
{
    int length = 0;
    if (!aSocket.readInt32(length, TByteOrder::BigEndian) || length <= 0 || length > MaxProofLength)
        return false;
    QByteArray proof;
    if (!aSocket.readData(length, proof))
        return false;

    const quint32 keyHandle = aSession.keyHandle;
    // A proof that does not decrypt gets the same answer as one that decrypts to another text, so
    // that the answer tells a peer nothing about the padding of what it sent.
    QString text;
    if (!TMyEncryption::decryptStrUtf16(keyHandle, proof, text) || text != GlobalConst::R_AUTH_TEST_PHRASE) {
        aSocket.writeInt32(0, TByteOrder::BigEndian);
        return false;
    }
    return true;
}

bool TConnectionRoad::answerKeyProof(TMySocketBase& aSocket, THostSession& aSession)
{
    const quint32 keyHandle = aSession.keyHandle;
    QByteArray answer;
    if (!TMyEncryption::encryptStrUtf16(keyHandle, GlobalConst::R_AUTH_TEST_PHRASE, answer))
        return false;
    if (!aSocket.writeInt32(answer.size(), TByteOrder::BigEndian) || !aSocket.writeData(answer))
        return false;

    int acknowledgement = 0;
    return aSocket.readInt32(acknowledgement, TByteOrder::BigEndian) && acknowledgement != 0;
}

bool TConnectionRoad::sendAccessRights(TMySocketBase& aSocket, int aChannelType, THostSession* aSession)
{
    if (!aSession)
        return aChannelType == ChannelAuth;
    if (aChannelType == ChannelScreen)
        aSocket.writeInt32(AccessGranted, TByteOrder::BigEndian);
    return true;
}

void TConnectionRoad::refuseScreenChannel(TMySocketBase& aSocket, TScreenChannelQuota::TRefusal aRefusal)
{
    const TScreenChannelQuota& quota = TScreenChannelQuota::instance();
    // A relayed viewer's connection is the host's own, to the Internet-ID server.
    const QString from = aSocket.isServerSide() ? aSocket.peerAddress() : QStringLiteral("the Internet-ID relay");
    if (aRefusal == TScreenChannelQuota::SessionFull)
        qWarning().noquote() << QStringLiteral("Screen channel from %1 refused: its session has %2 open, the most "
                                               "one session may have.")
                                    .arg(from)
                                    .arg(quota.perSession());
    else
        qWarning().noquote() << QStringLiteral("Screen channel from %1 refused: %2 are open, the most this host "
                                               "runs at once.")
                                    .arg(from)
                                    .arg(quota.total());
    aSocket.writeInt32(AccessRefused, TByteOrder::BigEndian);
}

void TConnectionRoad::serveChannel(TMySocketBase& aSocket, int aChannelType, const QString& aId, THostSession* aSession,
                                   bool aIncoming, TRoadPlace& aPlace, TScreenChannelQuota::TPlace* aScreenPlace)
{
    switch (aChannelType) {
    case ChannelAuth:
        TAuthProtocol::serveChannel(aSocket, aId, aSession, aIncoming, TGlobalHost::fSessionManager, &aPlace);
        break;
    case ChannelScreen:
        TScreenChannel::serve(aSocket, *aSession, aScreenPlace);
        break;
    case ChannelCommand:
        THostCmdProcessorThread::doTransportCmd(aSocket, aSession);
        break;
    case ChannelLogOff:
        TLogOffChannel::serve(aSocket, *aSession);
        break;
    default:
        break;
    }
}
