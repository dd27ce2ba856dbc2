// The real program started for Internet-ID tests: its own user, data directory, IPC and PID namespaces.
#pragma once

#include "test_support.h"

#include <QProcess>
#include <QString>

namespace qovtest {

// The program runs as PID 1 of a namespace of its own, so ending it ends every process it started. A program started
// right after another still finds its display (see start()). When the case has failed, the program's output goes to
// the test log as the object goes.
class IdHostProcess
{
public:
    IdHostProcess();
    ~IdHostProcess();

    // Where the test writes the options file before start().
    QString optionsPath() const;
    bool start();
    void stop();
    bool isRunning() const { return fProcess.state() != QProcess::NotRunning; }
    // What the program wrote so far (standard output and error together).
    QByteArray output();

private:
    IsolatedEnv fEnv;
    QProcess fProcess;
    QByteArray fOutput;
};

} // namespace qovtest
