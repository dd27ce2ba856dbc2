// The hold on a test's first work call, and the stranger run of a test program, both before the program's main.
#include "work_hold.h"

#include <QDeadlineTimer>
#include <QFile>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "stranger_peer.h"

namespace qovtest {

namespace {

// The hold is a file whose mere existence arms it; a work call claims it by renaming it to
// ".taken", so when several calls race only the one whose rename succeeds waits.
const char* const HoldName = "/qov-test-hold-first-work";
const char* const EndpointPrefix = "/qov_ipc_";
constexpr int HoldLimitMs = 20000;
constexpr int HoldStepMs = 2;

// The shared temporary folder, where anyone may bind a name.
std::string temporaryFolder()
{
    const char* folder = std::getenv("TMPDIR");
    return folder && *folder ? folder : "/tmp";
}

// This process's command line, one entry per argument.
std::vector<std::string> ownArguments()
{
    std::vector<std::string> arguments;
    QFile file(QStringLiteral("/proc/self/cmdline"));
    if (!file.open(QIODevice::ReadOnly))
        return arguments;
    // Each argument in cmdline ends with a NUL, so splitting "a\0b\0" gives "a", "b" and a
    // trailing empty entry, which the next step drops.
    for (const QByteArray& argument : file.readAll().split('\0'))
        arguments.push_back(argument.toStdString());
    if (!arguments.empty() && arguments.back().empty())
        arguments.pop_back();
    return arguments;
}

} // namespace

bool armWorkHold()
{
    QFile hold(QString::fromStdString(temporaryFolder() + HoldName));
    return hold.open(QIODevice::WriteOnly);
}

bool holdWorkCallIfArmed()
{
    const std::vector<std::string> arguments = ownArguments();
    bool work = false;
    std::string id;
    // A later "-ipc" overrides an earlier one, and an "-ipc" with nothing after it is ignored.
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "-work")
            work = true;
        else if (arguments[i] == "-ipc" && i + 1 < arguments.size())
            id = arguments[i + 1];
    }
    const std::string hold = temporaryFolder() + HoldName;
    // The work and id checks come before the rename, so a call that is not a work call never uses
    // up the armed hold.
    if (!work || id.empty() || ::rename(hold.c_str(), (hold + ".taken").c_str()) != 0)
        return false;
    const std::string endpoint = temporaryFolder() + EndpointPrefix + id;
    const QDeadlineTimer deadline(HoldLimitMs);
    struct stat entry
    {};
    // Polls every 2 ms for at most 20 s; the result is true even when the deadline passes and the
    // endpoint never appeared.
    while (::stat(endpoint.c_str(), &entry) != 0 && !deadline.hasExpired())
        ::usleep(HoldStepMs * 1000);
    return true;
}

bool runStrangerCallIfAny()
{
    std::vector<std::string> arguments = ownArguments();
    std::vector<char*> argv;
    // argv points into the strings held by arguments, so arguments must stay alive while argv is
    // used; the trailing null matches the form of main's argv.
    for (std::string& argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    const int argc = static_cast<int>(arguments.size());
    // _exit skips static destructors and atexit handlers, so the test program's own main never
    // runs for a stranger call.
    if (isStrangerCall(argc, argv.data()))
        ::_exit(runStranger(argc, argv.data()));
    return false;
}

} // namespace qovtest
