// What the Internet-ID control and work connections share: ports, bounds, the message framing and the hello.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class TMyMessage;
class TMySocketBase;
class TTCPSocket;

namespace InternetIdWire {

// The Internet-ID port, and the port the default server is also reached on.
constexpr int DefaultPort = 5655;
constexpr int FallbackPort = 443;
// Every message length from the server must lie in 1..MaxMessageLength.
constexpr qint64 MaxMessageLength = 10485760;
// A relay key longer than this ends the work connection.
constexpr int MaxRelayKeyLength = 65536;

// Ends a socket of either connection on every way out: interruption, terminate, wait, delete.
struct SocketStopper
{
    void operator()(TTCPSocket* aSocket) const;
};
using Socket = std::unique_ptr<TTCPSocket, SocketStopper>;

// A socket to aHost:aPort, or null (already stopped) when it is not connected within aWaitMs or the calling
// thread is stopped meanwhile. aHold (the caller's TSocketOwnerThread::holdSocket, whose stop ends the socket and so
// the wait) sees the socket as soon as its thread runs, and null before a socket that did not connect is stopped,
// so that whoever stops the caller never reaches a freed one.
Socket connectTo(const QString& aHost, int aPort, int aWaitMs,
                 const std::function<void(TTCPSocket*)>& aHold = {});
// int64 little-endian length, then the message document.
bool writeMessage(TMySocketBase& aSocket, TMyMessage& aMsg);
// The same framing from the server; a length outside 1..MaxMessageLength fails. A document that does not parse
// still succeeds, with every field at its default.
bool readMessage(TMySocketBase& aSocket, TMyMessage& aMsg);
// The first message on either connection names the connection's kind; the Internet-ID rides in the version.
enum HelloKind { HelloWork = 0, HelloControl = 1 };
void fillHello(TMyMessage& aMsg, HelloKind aKind, const QString& aPinHash, const QByteArray& aVersion);
// The process's version record as a document, under its lock.
QByteArray currentVersion();

} // namespace InternetIdWire
