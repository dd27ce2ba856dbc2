// Another local user, played for real: the test program re-run under a uid of its own, at a local endpoint.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace qovtest {

// A process of another user on this machine (setpriv, run by a root test in the test's own namespaces). It binds an
// endpoint and listens, as someone who took the name first; or connects to one; or makes a folder; or squats: it binds every endpoint
// name it can learn, in every folder it is given, as soon as a process shows the name's id. It reports on its
// standard output what it bound and what crossed each link, and ends with the test.
class Stranger
{
public:
    // Plays aUid, or a uid of its own when aUid is 0.
    explicit Stranger(uint aUid = 0);
    ~Stranger();
    Stranger(const Stranger&) = delete;
    Stranger& operator=(const Stranger&) = delete;

    // Empty when another user can be played here; otherwise why not.
    static QString unavailableReason();
    // Lets other users into the test's temporary folder, shared and sticky like /tmp, through the folders above it;
    // false when it could not.
    static bool openSharedFolder();
    // Endpoint aName in the shared temporary folder, where anyone may bind it (the framework's own place for a
    // bare name, and where endpoints lived before they had a private folder).
    static QString sharedPath(const QString& aName);

    uint uid() const { return fUid; }
    // Binds aPath and accepts every connection there; true once it listens.
    bool listen(const QString& aPath);
    // Connects to aPath and sends aBytes; the outcome shows in connected()/refused().
    void connectTo(const QString& aPath, const QByteArray& aBytes);
    // Makes the folder aPath with mode aMode (whatever its umask), as a neighbour who took a name first; true once
    // it is made.
    bool makeFolder(const QString& aPath, uint aMode);
    // Binds every name of aNames in every folder of aFolders at once, then watches the processes below aRoot
    // (from its own side: their command lines, as any user can read them) and binds "qov_ipc_" + the value of
    // each "-ipc" it sees, in every folder, before that process can; accepts whatever connects. True once the
    // first names have been tried.
    bool squat(qint64 aRoot, const QStringList& aFolders, const QStringList& aNames);

    // What the stranger reported so far (events of the test's event loop bring it in).
    int linksAccepted();
    int linksEnded();
    bool connected();
    // The errno name of a refused connect, empty while none was refused.
    QString refused();
    // The endpoints bound so far; the paths it could not bind, each followed by the errno name.
    QStringList bound();
    QStringList denied();
    // Every byte that reached the stranger over any link.
    QByteArray received();
    QString report();

private:
    bool start(const QStringList& aArguments);
    // Waits, bounded, until the stranger reports aLine; false when it ends or the time runs out first.
    bool awaitLine(const QString& aLine);
    void readReport();
    // The rest of every reported line that starts with aStart.
    QStringList linesAfter(const QString& aStart);

    QProcess fProcess;
    uint fUid;
    QStringList fLines;
};

// True when the command line is that of a stranger run.
bool isStrangerCall(int argc, char** argv);
// The stranger's side: plain system calls, no framework objects.
int runStranger(int argc, char** argv);

} // namespace qovtest
