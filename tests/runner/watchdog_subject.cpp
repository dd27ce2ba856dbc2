// A program that misbehaves the ways a test program can, for the test of the runner's watchdog.
//
//   watchdog_subject hang    two threads deadlock on two locks; a child and a detached grandchild wait for ever
//   watchdog_subject exit N  ends at once with code N
//   watchdog_subject killed  starts a child that waits for ever, then kills itself
//
// Every process it makes writes one line "<role> <pid>" to standard output before it waits, so that the test
// can check afterwards that none of them is left.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

std::mutex gFirst;
std::mutex gSecond;
std::atomic<int> gHolding {0};

void announce(const char* aRole)
{
    char line[64];
    const int length = std::snprintf(line, sizeof line, "%s %d\n", aRole, static_cast<int>(::getpid()));
    // One write per line: the lines of several processes never mix.
    if (::write(STDOUT_FILENO, line, static_cast<size_t>(length)) != length)
        std::_Exit(2);
}

// Each thread takes its own lock, waits until the other holds its own, then asks for the other's: neither ever
// gets it. The names are what the test looks for in the stacks.
__attribute__((noinline)) void lockFirstThenSecond()
{
    std::lock_guard<std::mutex> first(gFirst);
    ++gHolding;
    while (gHolding.load() < 2)
        std::this_thread::yield();
    std::lock_guard<std::mutex> second(gSecond);
}

__attribute__((noinline)) void lockSecondThenFirst()
{
    std::lock_guard<std::mutex> second(gSecond);
    ++gHolding;
    while (gHolding.load() < 2)
        std::this_thread::yield();
    std::lock_guard<std::mutex> first(gFirst);
}

// aReady is closed once the process has announced itself: its parent waits for that.
__attribute__((noinline)) void childHolds(int aReady)
{
    announce("child");
    ::close(aReady);
    for (;;)
        ::pause();
}

__attribute__((noinline)) void detachedHolds(int aReady)
{
    announce("detached");
    ::close(aReady);
    for (;;)
        ::pause();
}

// A child that waits for ever; with aDetached it first leaves a grandchild of its own in a session of its own,
// whose parent is gone (as a process started detached is). Returns once they have announced themselves.
void startChild(bool aDetached)
{
    int ready[2];
    if (::pipe(ready) != 0)
        std::_Exit(2);
    if (::fork() == 0) {
        ::close(ready[0]);
        if (aDetached) {
            const pid_t middle = ::fork();
            if (middle == 0) {
                ::setsid();
                if (::fork() == 0)
                    detachedHolds(ready[1]);
                std::_Exit(0);
            }
            ::waitpid(middle, nullptr, 0);
        }
        childHolds(ready[1]);
    }
    ::close(ready[1]);
    // The end of the pipe comes when every process that holds its writing end has let go of it.
    char byte = 0;
    ssize_t got = 0;
    while ((got = ::read(ready[0], &byte, 1)) > 0 || (got < 0 && errno == EINTR)) {}
    ::close(ready[0]);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "exit") == 0) {
        announce("main");
        return std::atoi(argv[2]);
    }
    if (argc == 2 && std::strcmp(argv[1], "killed") == 0) {
        announce("main");
        startChild(false);
        // Killed by a signal, as a crash or an abort ends a test program, with its child still there.
        ::kill(::getpid(), SIGKILL);
    }
    if (argc == 2 && std::strcmp(argv[1], "hang") == 0) {
        announce("main");
        startChild(true);
        std::thread one(lockFirstThenSecond);
        std::thread two(lockSecondThenFirst);
        one.join();
        two.join();
        return 0;
    }
    std::fprintf(stderr, "usage: %s hang | exit N | killed\n", argv[0]);
    return 2;
}
