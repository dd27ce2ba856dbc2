// The two threads of one screen channel between a viewer's socket and a work process, built as the screen channel
// builds them, for tests of the screen bridge.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

#include "capture_support.h"
#include "io_synchronizer.h"
#include "my_message.h"
#include "screen_bridge_thread.h"
#include "screen_input_thread.h"
#include "screen_output_thread.h"
#include "screen_viewer.h"
#include "version.h"

class QImage;
class TMySocketBase;

namespace qovtest {

class SocketsPeer;
class TestXvfb;
class WorkProcess;

// What tests of the bridge keep for their whole run: an X server of their own that does not reset between work
// processes, a connection that draws on its root, and the user of the work processes they start.
class BridgeDesk
{
public:
    BridgeDesk();
    ~BridgeDesk();
    BridgeDesk(const BridgeDesk&) = delete;
    BridgeDesk& operator=(const BridgeDesk&) = delete;

    bool isReady() const;
    QString displayName() const;
    Display* display() const { return fDisplay.get(); }
    QImage root() const;
    // A work process on this server, ready once its endpoint serves (what it wrote is shown when it is not).
    std::unique_ptr<WorkProcess> startWork() const;

private:
    std::unique_ptr<TestXvfb> fServer;
    DisplayPtr fDisplay;
    std::unique_ptr<ScreenTestUser> fUser;
};

// The viewer's end is a test viewer on the other socket of a TCP pair; the work process is the real one or a
// peer that plays it (startOnPeer).
struct ScreenBridge
{
    static const QString SessionId;

    ScreenBridge();
    ~ScreenBridge();
    ScreenBridge(const ScreenBridge&) = delete;
    ScreenBridge& operator=(const ScreenBridge&) = delete;

    // The session lookup of both threads: the key while sessionLive is set.
    TSessionKeyLookup lookup();
    // The socket pair, the viewer and both threads, not started.
    bool open();
    // Opens the link and starts one thread against aPeer, which plays the work process; for the input thread the
    // peer has an answer ready for every record that a test makes it send.
    bool startOnPeer(SocketsPeer& aPeer, bool aInput);
    // Gives both threads the work process aWorkId and starts those asked for.
    void start(const QString& aWorkId, bool aInput = true, bool aOutput = true);

    quint32 key;
    bool sessionLive = true;
    TIOSynchronizer sync;
    TMsgManager<TMyMessage> fusQueue;
    TMsgManager<TMyMessage> viewerQueue;
    quint32 nonce;
    std::unique_ptr<TMySocketBase> hostSocket;
    std::unique_ptr<ScreenViewer> viewer;
    TVersion version;
    // Last, so that they stop before what they use goes.
    std::unique_ptr<TScreenInputThread> input;
    std::unique_ptr<TScreenOutputThread> output;
};

} // namespace qovtest
