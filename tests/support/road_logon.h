// Logons as a viewer drives them, for the tests that weigh the road and the logon: up to the host's first message
// in TLS, and one password.
#pragma once

#include <QString>
#include <QUuid>

#include <memory>

namespace qovtest {

class ViewerConnection;

// Road preamble from aLocal, request 777, TLS, and the host's first message (2); null when it did not get there.
std::unique_ptr<ViewerConnection> beginLogon(quint16 aPort, const QString& aLocal = QStringLiteral("127.0.0.1"),
                                             const QString& aSessionId = QUuid::createUuid().toString());
// Sends message 3 with aPassword, without waiting.
void sendPassword(ViewerConnection& aConnection, const QString& aPassword);
// Message 3 with aPassword; the host's answer code (6 accepted, 4 refused), 0 when none came in aTimeoutMs.
int tryPassword(ViewerConnection& aConnection, const QString& aPassword, int aTimeoutMs);

} // namespace qovtest
