// Another local user takes the endpoint of a screen channel's work process before it listens, played for real under
// a uid of its own: the work process that finds its endpoint taken ends at once, the host starts another under a new
// id, the viewer's screen and input go on through that one, and nothing of the channel reaches the stranger.
#include "capture_support.h"
#include "road_host.h"
#include "screen_viewer.h"
#include "startup_machine.h"
#include "work_channel_client.h"
#include "stranger_peer.h"
#include "work_hold.h"

#include "common_utils.h"
#include "my_encryption.h"
#include "screen_channel.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QtTest>

#include <thread>

#include <sys/stat.h>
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
    // Shared and sticky like /tmp, so that another user can make an endpoint in the test's temporary folder; the
    // test's own folders above it let others pass.
    QVERIFY(::chmod(QFile::encodeName(QDir::tempPath()).constData(), 01777) == 0);
    for (QDir above(QDir::tempPath()); above.cdUp() && !above.isRoot();) {
        struct stat entry
        {};
        const QByteArray path = QFile::encodeName(above.path());
        if (::stat(path.constData(), &entry) == 0 && !(entry.st_mode & S_IXOTH))
            QVERIFY(::chmod(path.constData(), (entry.st_mode & 07777) | S_IXOTH) == 0);
    }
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
    // listening until the stranger, who read its id off its command line, has bound that id's endpoint.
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
    const bool bound =
        started && stranger.listen(qovtest::Stranger::endpointPath(TCommonUtils::ipcEndpointName(taken)));
    opening.join();
    QVERIFY(started);
    QVERIFY2(bound, qPrintable(stranger.report()));
    QVERIFY2(opened, qPrintable(viewer.failure()));
    // The viewer types at once, while the host may still be knocking at the stranger's endpoint.
    QVERIFY(viewer.sendInput(qovtest::keyStroke(0x53) + qovtest::keyStroke(0x33)));

    // The process that found its endpoint taken did not live on without it (the markers it watches are alive, so
    // nothing else would have ended it): it ended by itself, and the host started another under a new id.
    QElapsedTimer timer;
    timer.start();
    QString replacement;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     const QStringList ids = qovtest::workProcessIds(::getpid());
                     replacement = ids.size() == 1 && ids.first() != taken ? ids.first() : QString();
                     return !replacement.isEmpty();
                 },
                 Bound),
             qPrintable(qovtest::workProcessIds(::getpid()).join(QLatin1Char(' '))));
    qInfo() << "endpoint" << taken << "taken by uid" << stranger.uid() << "; replaced by" << replacement << "after"
            << timer.elapsed() << "ms more";

    // The screen goes on through the replacement: whole frames arrive and open, and input reaches the desktop.
    // Records sent while the host's input thread is not yet on the replacement are lost (as any record in hand when
    // the work process goes): the viewer sends again until they arrive.
    // The keys typed at the start may still come through the replacement: what counts is that the letter a does.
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

    // Nothing of the channel crossed to the stranger: no request, no stream opening, no input record.
    qInfo().noquote() << "the stranger saw:" << stranger.report().replace(QLatin1Char('\n'), QLatin1String("; "));
    QCOMPARE(stranger.received(), QByteArray());
    host.reset();
    QTRY_COMPARE_WITH_TIMEOUT(qovtest::workProcessIds(::getpid()), QStringList(), Bound);
}

QOV_SCREEN_TEST_MAIN(TestWorkStranger)
#include "tst_work_stranger.moc"
