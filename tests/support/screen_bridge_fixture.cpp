// The screen bridge under test: a socket pair, a test viewer and the channel's two threads.
#include "screen_bridge_fixture.h"

#include <QDebug>
#include <QImage>
#include <QRandomGenerator>
#include <QSize>
#include <QUuid>

#include "common_utils.h"
#include "my_encryption.h"
#include "my_socket_base.h"
#include "sockets_peer.h"
#include "startup_machine.h"
#include "test_support.h"
#include "wire_format.h"
#include "work_channel.h"
#include "work_channel_client.h"

namespace qovtest {

namespace {

// The bound in ms for the peer to see the thread connect in startOnPeer.
constexpr int ConnectBound = 20000;

} // namespace

// The display connection is opened only when the X server started. The user is created regardless,
// and isReady checks all three.
BridgeDesk::BridgeDesk()
    : fServer(std::make_unique<TestXvfb>())
{
    if (fServer->isRunning())
        fDisplay = openTestDisplay(fServer->display());
    fUser = std::make_unique<ScreenTestUser>();
}

// Teardown runs in reverse order: the display connection is closed before its X server goes.
BridgeDesk::~BridgeDesk()
{
    fUser.reset();
    fDisplay.reset();
    fServer.reset();
}

bool BridgeDesk::isReady() const
{
    return fServer->isRunning() && fDisplay && fUser->isReady();
}

QString BridgeDesk::displayName() const
{
    return fServer->display();
}

QImage BridgeDesk::root() const
{
    return grabRootReference(fDisplay.get());
}

// The process is returned even when it never became ready, so callers must check it themselves.
std::unique_ptr<WorkProcess> BridgeDesk::startWork() const
{
    auto work = std::make_unique<WorkProcess>(fUser->env(), fServer->display());
    if (!work->waitReady())
        qWarning().noquote() << work->program().errorOutput();
    return work;
}

// ---------------------------------------------------------------------------------------------------------------
const QString ScreenBridge::SessionId = QStringLiteral("{bridge-session}");

// A fresh key handle and a random nonce for each bridge, shared by both threads through open.
ScreenBridge::ScreenBridge()
    : key(TMyEncryption::generateOpenSSLKey())
    , nonce(QRandomGenerator::global()->generate())
{}

ScreenBridge::~ScreenBridge() = default;

// The lambda captures this, so the bridge must outlive the threads, which the member order
// ensures. The key is always written out, but the lookup succeeds only while sessionLive is set
// and the id matches SessionId, so a test can end the session by clearing the flag.
TSessionKeyLookup ScreenBridge::lookup()
{
    return [this](const QString& aId, quint32& aKey) {
        aKey = key;
        return sessionLive && aId == SessionId;
    };
}

bool ScreenBridge::open()
{
    // The host threads keep the server side of the pair and the viewer gets the client side, with
    // its screen taken as 1920x1080.
    SocketPair pair = openSocketPair(QStringLiteral("tcp"));
    if (!pair)
        return false;
    hostSocket = std::move(pair.server);
    viewer = std::make_unique<ScreenViewer>(std::move(pair.client), key, QSize(1920, 1080));
    input = std::make_unique<TScreenInputThread>(*hostSocket, SessionId, sync, fusQueue, viewerQueue, nonce, lookup());
    // Both threads share the one host socket, the synchronizer, both queues and the nonce, as a
    // screen channel's pair would.
    output = std::make_unique<TScreenOutputThread>(version, *hostSocket, SessionId, sync, fusQueue, viewerQueue, nonce,
                                                   lookup());
    return true;
}

bool ScreenBridge::startOnPeer(SocketsPeer& aPeer, bool aInput)
{
    // "t" followed by the first 16 of the UUID's 32 hex digits, for 17 characters in all, unique
    // per call.
    const QString id = QStringLiteral("t") + QUuid::createUuid().toString(QUuid::Id128).left(16);
    // The peer listens before any thread starts, so the thread's connection finds the endpoint
    // already served.
    if (!aPeer.listenLocal(TCommonUtils::ipcEndpointName(id)) || !open())
        return false;
    // Exactly one of the two threads runs: input when aInput is set, output otherwise.
    start(id, aInput, !aInput);
    if (!aPeer.waitConnected(ConnectBound))
        return false;
    // 64 big-endian keep-alive words (256 bytes) are queued in advance, one for each record a test
    // may make the input thread send.
    if (aInput)
        aPeer.write(TWireWriter(TByteOrder::BigEndian).int32(TWorkChannel::InputKeepAlive).take().repeated(64));
    return true;
}

void ScreenBridge::start(const QString& aWorkId, bool aInput, bool aOutput)
{
    input->setWorkProcessId(aWorkId);
    output->setWorkProcessId(aWorkId);
    if (aInput)
        input->start();
    if (aOutput)
        output->start();
}

} // namespace qovtest
