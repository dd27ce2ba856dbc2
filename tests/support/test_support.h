// Shared test fixtures: a private X server and an isolated environment for the program.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace qovtest {

// Path of the built program.
QString hostBinary();

// Ends a started program: terminate, and kill when it has not ended within aTimeout ms.
void stopProcess(QProcess& aProcess, int aTimeout = 5000);

// A private Xvfb on a display number that the server picks itself (-displayfd).
class TestXvfb
{
public:
    explicit TestXvfb(const QStringList& aExtraArgs = {}, const QString& aScreen = QStringLiteral("1920x1080x24"));
    ~TestXvfb();
    bool isRunning() const { return !fDisplay.isEmpty(); }
    QString display() const { return fDisplay; }
    qint64 processId() const { return fServer.processId(); }

private:
    QProcess fServer;
    QString fDisplay;
};

// An environment of its own for one started program: a unique USER and XDG_DATA_HOME.
class IsolatedEnv
{
public:
    IsolatedEnv();
    QString user() const { return fUser; }
    QString dataHome() const { return fDataDir.path(); }
    // The options directory that the program derives from XDG_DATA_HOME and its name.
    QString configDir() const;
    QProcessEnvironment environment(const QString& aDisplay = QString()) const;

private:
    QTemporaryDir fDataDir;
    QString fUser;
};

} // namespace qovtest
