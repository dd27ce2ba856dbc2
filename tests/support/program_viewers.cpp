// ProgramViewersTest: the desk and the program around each case, and the opening of a viewer's screen channel.
#include "program_viewers.h"

#include "road_process.h"
#include "screen_viewer.h"
#include "viewer_client.h"
#include "viewer_host.h"
#include "work_channel_client.h"

#include <QtTest>

#include <unistd.h>

namespace qovtest {

namespace {

// This bounds, in milliseconds, how long any step waits.
constexpr int Bound = 20000;

} // namespace

ProgramViewersTest::ProgramViewersTest(const QString& aPassword)
    : fPassword(aPassword)
{}

ProgramViewersTest::~ProgramViewersTest() = default;

quint16 ProgramViewersTest::port() const
{
    return fHost->port();
}

void ProgramViewersTest::initTestCase()
{
    fDesk = std::make_unique<ScreenDesk>();
    QVERIFY(fDesk->isReady());
}

void ProgramViewersTest::cleanupTestCase()
{
    fDesk.reset();
}

void ProgramViewersTest::init()
{
    fHost = std::make_unique<ViewerTestHost>();
    QVERIFY(fHost->start(fPassword));
}

void ProgramViewersTest::cleanup()
{
    fHost.reset();
    // This waits, up to Bound, until no work process is left below this test process, so no case
    // starts while the last one's processes still run.
    QTRY_COMPARE_WITH_TIMEOUT(workProcessPids(::getpid()), QList<qint64>(), Bound);
    // A case that failed leaves nothing pressed for the next.
    InputListener(qEnvironmentVariable("DISPLAY")).releaseAll();
}

void ProgramViewersTest::openViewer(std::unique_ptr<ScreenViewer>& aViewer, const ViewerLogon* aLogon)
{
    ViewerLogon fresh;
    // The fresh logon must outlive the ScreenViewer constructor call that takes it by reference.
    // QVERIFY2 returns from this function only, so the caller must check whether the case failed.
    if (!aLogon) {
        fresh = logOn(fHost->port(), fPassword);
        QVERIFY2(fresh.ok, qPrintable(fresh.failure));
        aLogon = &fresh;
    }
    aViewer = std::make_unique<ScreenViewer>(fHost->port(), *aLogon);
    QVERIFY2(aViewer->open(), qPrintable(aViewer->failure()));
    // Opening alone is not enough: the channel counts as open only once a whole frame has arrived.
    QVERIFY2(aViewer->pumpUntil([&] { return aViewer->completeFrames() > 0; }, Bound), qPrintable(aViewer->failure()));
}

} // namespace qovtest
