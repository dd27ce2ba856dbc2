// Test peers of the settings link.
#include "settings_peer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ipc_socket.h"
#include "msg_transport_thread.h"
#include "my_message.h"

namespace qovtest {

namespace {
constexpr uint IpcHello = 1;
constexpr int PollMs = 10;
constexpr const char* PrivateIpcMark = "QOV_TEST_PRIVATE_IPC";

bool onMainThread()
{
    return QCoreApplication::instance() && QThread::currentThread() == qApp->thread();
}
} // namespace

SettingsPeer::SettingsPeer() = default;

SettingsPeer::~SettingsPeer()
{
    fTransport.reset();
    if (fSocket)
        fSocket->myTerminate();
}

bool SettingsPeer::open(const QString& aEndpoint, int aTimeoutMs)
{
    fSocket = std::make_unique<TIpcSocket>();
    fSocket->setHost(aEndpoint);
    fSocket->start();
    const auto handshake = [this, aTimeoutMs] {
        uint hello = 0;
        return fSocket->waitConnected(aTimeoutMs) && fSocket->writeInt32(IpcHello, TByteOrder::BigEndian)
            && fSocket->readInt32(hello, TByteOrder::BigEndian) && hello == IpcHello;
    };
    if (!onMainThread())
        return handshake() && startTransport();
    // A server in this process accepts on the main thread: keep its events flowing while the hello runs aside.
    std::atomic<bool> done { false };
    bool shookHands = false;
    std::thread worker([&] {
        shookHands = handshake();
        done = true;
    });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, PollMs);
    worker.join();
    return shookHands && startTransport();
}

bool SettingsPeer::startTransport()
{
    fTransport = std::make_unique<TMsgTransportThread>(*fSocket, 0);
    fTransport->start();
    return fTransport->waitForInit();
}

void SettingsPeer::send(TMyMessage& aMsg)
{
    QByteArray text;
    aMsg.serialize(text);
    send(aMsg.code, text);
}

void SettingsPeer::send(int aCode, const QByteArray& aData)
{
    QByteArray data = aData;
    if (fTransport)
        fTransport->send(aCode, data);
}

void SettingsPeer::request(int aCode)
{
    TMyMessage msg;
    msg.code = aCode;
    send(msg);
}

bool SettingsPeer::next(TMyMessage& aReply, int aTimeoutMs)
{
    if (!fTransport)
        return false;
    QDeadlineTimer deadline(aTimeoutMs);
    int code = 0;
    QByteArray data;
    while (!fTransport->read(code, data)) {
        if (deadline.hasExpired() || fTransport->isFinished())
            return false;
        // The far end may live in this process and need the main thread's events.
        if (onMainThread())
            QCoreApplication::processEvents(QEventLoop::AllEvents, PollMs);
        else
            QThread::msleep(PollMs);
    }
    aReply.unSerialize(data);
    // The transport's code travels beside the document; a reply whose two codes differ is malformed.
    return aReply.code == code;
}

bool SettingsPeer::isUp() const
{
    return fTransport && fTransport->isRunning() && fSocket->isConnected() && !fSocket->isTerminated();
}

void enterPrivateIpcNamespace(int aArgc, char** aArgv)
{
    // The mark set before the exec is inherited by the re-run process, so there this call returns
    // at once instead of re-running the program again.
    if (std::getenv(PrivateIpcMark))
        return;
    ::setenv(PrivateIpcMark, "1", 1);
    // The new argument vector is "unshare -i --" followed by every original argument, ending in
    // the null pointer that execvp needs; "--" keeps unshare from reading the program's own
    // options as its own.
    std::vector<char*> args;
    args.push_back(const_cast<char*>("unshare"));
    args.push_back(const_cast<char*>("-i"));
    args.push_back(const_cast<char*>("--"));
    for (int i = 0; i < aArgc; ++i)
        args.push_back(aArgv[i]);
    args.push_back(nullptr);
    // Flushes every stdio stream before exec replaces the process image, so that text still
    // buffered is not lost.
    std::fflush(nullptr);
    ::execvp("unshare", args.data());
    // execvp returns only when it fails; 127 is the exit status shells use for a command that
    // cannot be run, and _Exit skips atexit handlers and static destructors.
    std::perror("unshare");
    std::_Exit(127);
}

} // namespace qovtest
