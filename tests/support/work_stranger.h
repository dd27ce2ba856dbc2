// Another local user who takes a work process's endpoint first, played for real: the test program re-run under a
// uid of its own, watching for a work process to appear and binding its endpoint before it does.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace qovtest {

// Runs (setpriv, from a root test in the test's own namespaces) until the test ends it. It looks through /proc for
// the first child of the test with "-work" "-ipc" id on its command line (the work processes of an in-process host),
// binds that id's endpoint in the temporary folder,
// accepts every connection there and reports what crosses them on its standard output. One endpoint only: the work
// processes after the first are left alone. The temporary folder must be open to other users (mode 1777).
class WorkStranger
{
public:
    WorkStranger();
    ~WorkStranger();
    WorkStranger(const WorkStranger&) = delete;
    WorkStranger& operator=(const WorkStranger&) = delete;

    // Empty when another user can be played here (root, setpriv); otherwise why not.
    static QString unavailableReason();

    uint uid() const { return fUid; }
    // True once the stranger watches.
    bool start();
    // The id whose endpoint it took, within aTimeout; empty when it took none.
    QString takenId(int aTimeout);
    int linksAccepted();
    // Every byte that reached the stranger over any link.
    QByteArray received();
    QString report();

private:
    bool waitForLine(const QString& aPrefix, int aTimeout);
    void readReport();

    QProcess fProcess;
    uint fUid;
    QStringList fLines;
};

// Makes the first work process that this test's host starts wait, before it runs, until someone has bound its
// endpoint: the stranger then always comes first, as it does in a few milliseconds on a real machine. Armed once per
// call; a work call of the test program takes it (see holdWorkCallIfArmed).
bool armWorkHold();
// For a static initialiser of the test program, before the work call is taken over: a work call that takes the
// armed hold waits (a bounded time) for its endpoint to exist. Returns whether it waited.
bool holdWorkCallIfArmed();

// For a static initialiser of the test program: a stranger run does its work and ends the process here.
bool runStrangerIfCalled();

} // namespace qovtest
