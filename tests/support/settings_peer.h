// Test peers of the settings link: a window's end of the link, spoken with the hello and the framed transport.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class TIpcSocket;
class TMsgTransportThread;
class TMyMessage;

namespace qovtest {

// One settings link opened by name. Requests go out as transport records (code, whole message document);
// replies are read one by one, in the order they arrive.
class SettingsPeer
{
public:
    SettingsPeer();
    ~SettingsPeer();

    // Connects, exchanges the hello and starts the transport; false when any step fails.
    bool open(const QString& aEndpoint, int aTimeoutMs = 5000);
    void send(TMyMessage& aMsg);
    void send(int aCode, const QByteArray& aData);
    // A request with nothing but its code.
    void request(int aCode);
    // The next reply; false when none arrives within aTimeoutMs or the link has ended.
    bool next(TMyMessage& aReply, int aTimeoutMs = 20000);
    bool isUp() const;

private:
    bool startTransport();

    std::unique_ptr<TIpcSocket> fSocket;
    std::unique_ptr<TMsgTransportThread> fTransport;
};

// Re-runs this program inside a private IPC namespace (unshare -i) so that its markers meet only the markers of
// processes it starts. Call first thing in main; returns only in the re-run process.
void enterPrivateIpcNamespace(int aArgc, char** aArgv);

} // namespace qovtest
