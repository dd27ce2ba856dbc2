// TInternetIdCtrlThread: choose the server, connect, register, then listen for the server's orders.
#include "internet_id_ctrl_thread.h"

#include "hash_utils.h"
#include "host_opt.h"
#include "internet_id_manager.h"
#include "my_message.h"
#include "tcp_socket.h"
#include "tick_count.h"
#include "version.h"
#include "global_const.h"

#include <QMutexLocker>
#include <QScopeGuard>

TInternetIdCtrlThread::TInternetIdCtrlThread(TInternetIdManager& aManager, const QString& aRedirectAddress)
    : fManager(aManager)
    , fRedirectAddress(aRedirectAddress)
{
}

int TInternetIdCtrlThread::attemptPort(int aAttempt, bool aDefaultServer, int aPort)
{
    return aDefaultServer && aAttempt % 2 == 0 ? FallbackPort : aPort;
}

void TInternetIdCtrlThread::run()
{
    THostOpt options;
    options.load();
    THostOptInternetId& idPart = options.fInternetId;
    if (idPart.internet_id.isEmpty()) {
        // Retried about once a second until an Internet-ID exists.
        pause(NoInternetIdPauseMs);
        return;
    }

    {
        // The record keeps the Internet-ID for the rest of the process; work connections send it too.
        TVersion* version = TVersion::current();
        QMutexLocker lock(version->mutex());
        version->id = idPart.internet_id;
    }
    const QByteArray versionBytes = InternetIdWire::currentVersion();

    if (THostOptInternetIdServerEntity* entry = idPart.getCurrentServer()) {
        fDefaultServer = false;
        fServerAddress = entry->host_address;
        // Ports that no socket can use count as unset.
        fPort = entry->port > 0 && entry->port <= 65535 ? entry->port : DefaultPort;
        if (entry->use_pin)
            fPinHash = THashUtils::sha512(entry->pin);
    } else {
        // A redirect target counts only while no entry is selected.
        fDefaultServer = true;
        fServerAddress = fRedirectAddress.isEmpty() ? GlobalConst::IdServerAddress : fRedirectAddress;
        fPort = DefaultPort;
    }
    TMyMessage registration;
    InternetIdWire::fillHello(registration, InternetIdWire::HelloControl, fPinHash, versionBytes);

    InternetIdWire::Socket socket;
    // Runs before the socket goes, so a stop never reaches a freed socket.
    const auto unhold = qScopeGuard([this] { holdSocket(nullptr); });
    for (int attempt = 1; attempt <= ConnectAttempts && !socket; ++attempt) {
        if (!pause(AttemptPauseMs))
            return;
        socket = InternetIdWire::connectTo(fServerAddress, attemptPort(attempt, fDefaultServer, fPort),
                                           ConnectTimeoutMs, [this](TTCPSocket* aSocket) { holdSocket(aSocket); });
    }
    if (!socket || !InternetIdWire::writeMessage(*socket, registration))
        return;
    fConnected = true;
    fConnecting = false;

    qint64 lastMessage = TTickCount::getTickCount();
    while (!isStopRequested() && socket->isRunning() && !socket->isTerminated()) {
        const qint64 silence = TTickCount::getTickCount() - lastMessage;
        if (silence > SilenceLimitMs)
            return;
        // One wait for the server's next message, up to the silence limit (a millisecond past it); a stop ends the
        // socket and with it the wait.
        if (!socket->checkForDataOnSource(static_cast<int>(SilenceLimitMs + 1 - silence)))
            continue;
        TMyMessage msg;
        if (!InternetIdWire::readMessage(*socket, msg))
            return;
        lastMessage = TTickCount::getTickCount();
        processMsg(*socket, msg);
        // The host takes at most one message per round.
        pause(ListenPauseMs);
    }
}

void TInternetIdCtrlThread::processMsg(TMySocketBase& aSocket, TMyMessage& aMsg)
{
    Q_UNUSED(aSocket)
    switch (aMsg.code) {
    case CodeOpenWork: {
        const QString address = aMsg.string_param.isEmpty() ? fServerAddress : aMsg.string_param;
        // The work connection reaches the road through the manager, which outlives this connection: the viewer is
        // served even when this control connection has ended meanwhile.
        fManager.startWorkConnection(fDefaultServer, address, fPort, fPinHash);
        break;
    }
    case CodeRedirect:
        fRedirectTarget = aMsg.string_param;
        requestStop();
        break;
    case CodeReRegister:
        requestStop();
        break;
    default:
        break;
    }
}
