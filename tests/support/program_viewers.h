// The running program as the host of viewers' screen channels on the test's display, for tests that drive it as
// viewers do: a test object whose fixture keeps the desk for the whole run and starts the program afresh for each
// case, and opens channels of logged-on viewers.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace qovtest {

class ScreenDesk;
class ScreenViewer;
class ViewerTestHost;
struct ViewerLogon;

// The base of such a test object: its fixture slots are Qt Test's initTestCase, cleanupTestCase, init and cleanup.
class ProgramViewersTest : public QObject
{
    Q_OBJECT
protected:
    // The password every host of the run is started with.
    explicit ProgramViewersTest(const QString& aPassword);
    ~ProgramViewersTest() override;

    ViewerTestHost& host() { return *fHost; }
    quint16 port() const;
    const QString& password() const { return fPassword; }
    // A screen channel of aLogon's session (of a fresh logon when none is given), open with a whole frame seen.
    // Verifies each step: the calling case ends at the first that fails (see QOV_STEP).
    void openViewer(std::unique_ptr<ScreenViewer>& aViewer, const ViewerLogon* aLogon = nullptr);

private slots:
    void initTestCase();
    void cleanupTestCase();
    // A fresh host for each case; after it the host ends, and with it every work process (verified), and nothing
    // stays pressed on the desktop.
    void init();
    void cleanup();

private:
    const QString fPassword;
    std::unique_ptr<ScreenDesk> fDesk;
    std::unique_ptr<ViewerTestHost> fHost;
};

} // namespace qovtest
