// Logons up to the first message, and passwords.
#include "road_logon.h"

#include "viewer_client.h"

#include "my_message.h"

namespace qovtest {

std::unique_ptr<ViewerConnection> beginLogon(quint16 aPort, const QString& aLocal, const QString& aSessionId)
{
    auto connection = std::make_unique<ViewerConnection>(aLocal);
    PreambleAnswer preamble;
    TMyMessage kinds;
    if (!connection->open(aPort, ViewerConnection::ChannelAuth, aSessionId) || !runPreamble777(*connection, preamble)
        || !connection->startTls() || !connection->receive(kinds) || kinds.code != 2)
        return nullptr;
    return connection;
}

void sendPassword(ViewerConnection& aConnection, const QString& aPassword)
{
    TMyMessage request;
    request.code = 3;
    request.int_32_param = 1;
    request.string_param = aPassword;
    aConnection.send(request);
}

int tryPassword(ViewerConnection& aConnection, const QString& aPassword, int aTimeoutMs)
{
    sendPassword(aConnection, aPassword);
    TMyMessage answer;
    return aConnection.receive(answer, aTimeoutMs) ? answer.code : 0;
}

} // namespace qovtest
