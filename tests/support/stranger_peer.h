// Another local user, played for real: the test program re-run under a uid of its own, at a local endpoint.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace qovtest {

// A process of another user on this machine (setpriv, run by a root test in the test's own namespaces). It
// either binds an endpoint and listens, as someone who took the name first, or connects to one. It reports on
// its standard output what crossed each link, and ends with the test.
class Stranger
{
public:
    Stranger();
    ~Stranger();
    Stranger(const Stranger&) = delete;
    Stranger& operator=(const Stranger&) = delete;

    // Empty when another user can be played here; otherwise why not.
    static QString unavailableReason();
    // Where the framework puts a local endpoint of that name (the temporary folder unless it is a path).
    static QString endpointPath(const QString& aName);

    uint uid() const { return fUid; }
    // Binds aPath and accepts every connection there; true once it listens.
    bool listen(const QString& aPath);
    // Connects to aPath and sends aBytes; the outcome shows in connected()/refused().
    void connectTo(const QString& aPath, const QByteArray& aBytes);

    // What the stranger reported so far (events of the test's event loop bring it in).
    int linksAccepted();
    int linksEnded();
    bool connected();
    // The errno name of a refused connect, empty while none was refused.
    QString refused();
    // Every byte that reached the stranger over any link.
    QByteArray received();
    QString report();

private:
    bool start(const QStringList& aArguments);
    void readReport();

    QProcess fProcess;
    uint fUid;
    QStringList fLines;
};

// True when the command line is that of a stranger run.
bool isStrangerCall(int argc, char** argv);
// The stranger's side: plain system calls, no framework objects.
int runStranger(int argc, char** argv);

} // namespace qovtest
