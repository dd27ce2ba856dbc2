// Another local user, played for real under a uid of its own, reads a new work process's id off its command line and
// binds that endpoint's name in the shared temporary folder before the process listens, and tries the private folder
// too: the work process serves in this user's private folder all the same, the host keeps it (no replacement), the
// viewer's screen and input go through it, and nothing of the channel reaches the stranger.
#include "capture_support.h"
#include "road_host.h"
#include "screen_viewer.h"
#include "startup_machine.h"
#include "work_channel_client.h"
#include "stranger_peer.h"
#include "work_hold.h"

#include "common_utils.h"
#include "local_endpoint.h"
#include "my_encryption.h"
#include "screen_channel.h"

#include <QElapsedTimer>
#include <QtTest>

#include <thread>

#include <unistd.h>

using qovtest::RoadHost;
using qovtest::ScreenViewer;

namespace {

constexpr int Bound = 20000;
constexpr unsigned KeycodeA = 38;

// A stranger run of this program ends in here; a work call that takes the armed hold waits for the stranger first.
[[maybe_unused]] const bool strangerRun = qovtest::runStrangerCallIfAny();
[[maybe_unused]] const bool workCallHeld = qovtest::holdWorkCallIfArmed();

} // namespace

class TestWorkStranger : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void strangerAtTheWorkEndpoint();

private:
    std::unique_ptr<qovtest::ScreenDesk> fDesk;
};

void TestWorkStranger::initTestCase()
{
    const QString why = qovtest::Stranger::unavailableReason();
    if (!why.isEmpty())
        QSKIP(qPrintable(why));
    fDesk = std::make_unique<qovtest::ScreenDesk>();
    QVERIFY(fDesk->isReady());
    QVERIFY(qovtest::Stranger::openSharedFolder());
}

void TestWorkStranger::cleanupTestCase()
{
    fDesk.reset();
}

void TestWorkStranger::strangerAtTheWorkEndpoint()
{
    auto host = std::make_unique<RoadHost>();
    qovtest::Stranger stranger;
    QVERIFY(qovtest::armWorkHold());
    qovtest::InputListener listener(qEnvironmentVariable("DISPLAY"));
    QVERIFY(listener.ok());

    // The viewer opens its channel meanwhile: the host starts the first work process, which the hold keeps from
    // listening until the stranger, who read its id off its command line, has bound that id's name.
    THostSession* session = RoadHost::addSession();
    ScreenViewer viewer(host->port(), session->id, session->keyHandle);
    bool opened = false;
    std::thread opening([&] { opened = viewer.open(); });
    QString taken;
    const bool started = QTest::qWaitFor(
        [&] {
            taken = qovtest::workProcessIds(::getpid()).value(0);
            return !taken.isEmpty();
        },
        Bound);
    const QString name = TCommonUtils::ipcEndpointName(taken);
    const bool bound = started && stranger.listen(qovtest::Stranger::sharedPath(name));
    qovtest::Stranger intruder;
    const bool intruded = started && intruder.listen(TLocalEndpoint::path(name));
    opening.join();
    QVERIFY(started);
    QVERIFY2(bound, qPrintable(stranger.report()));
    QVERIFY2(!intruded && intruder.report().contains(QStringLiteral("error EACCES")), qPrintable(intruder.report()));
    QVERIFY2(opened, qPrintable(viewer.failure()));

    // The screen goes through the first work process: whole frames arrive and open, and input reaches the desktop.
    const auto typedA = [&] {
        for (const qovtest::SeenInput& seen : listener.events()) {
            if (seen.key && seen.press && seen.detail == KeycodeA)
                return true;
        }
        return false;
    };
    QElapsedTimer sinceSent;
    // Each chunk that comes is answered with a change on the screen, which the next frame carries.
    int chunks = 0;
    const QDeadlineTimer deadline(Bound);
    while ((chunks < 3 || !typedA()) && !deadline.hasExpired()) {
        if (!typedA() && (!sinceSent.isValid() || sinceSent.elapsed() > 1000)) {
            // One message: the move and the key arrive together or not at all.
            QVERIFY(viewer.sendInput(QList<TMyInputEvent> {qovtest::mouseRecord(TMyInputEvent::MouseMove, 32767, 16384)}
                                     + qovtest::keyStroke(0x41)));
            sinceSent.start();
        }
        qovtest::ScreenMessage message;
        if (!viewer.readMessage(message, 100))
            continue;
        if (message.type == ScreenViewer::TypeFrameChunk) {
            QVERIFY(TMyEncryption::decryptData(viewer.keyHandle(), message.payload));
            ++chunks;
            viewer.sendAck();
            qovtest::fillRootRect(fDesk->display(), QRect(100 + chunks * 10, 100, 50, 50), qRgb(chunks * 40, 90, 10));
        }
    }
    QVERIFY2(chunks >= 3, qPrintable(QString::number(chunks)));
    QVERIFY(typedA());
    QCOMPARE(listener.pointer(), QPoint(960, 270));
    // The process whose name the stranger took was never replaced.
    QCOMPARE(qovtest::workProcessIds(::getpid()), QStringList {taken});

    // Nothing of the channel went to the stranger: not even a connection.
    QCOMPARE(stranger.linksAccepted(), 0);
    QCOMPARE(stranger.received(), QByteArray());
    host.reset();
    QTRY_COMPARE_WITH_TIMEOUT(qovtest::workProcessIds(::getpid()), QStringList(), Bound);
}

QOV_SCREEN_TEST_MAIN(TestWorkStranger)
#include "tst_work_stranger.moc"
