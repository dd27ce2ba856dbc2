// Logons up to the first message, and passwords.
#include "road_logon.h"

#include "viewer_client.h"

#include "my_message.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>

namespace qovtest {

// Each step runs only if the one before succeeded, because the || chain short-circuits. A failure
// anywhere, or a first message in TLS whose code is not 2, returns null, and the unique_ptr closes
// the half-made connection.
std::unique_ptr<ViewerConnection> beginLogon(quint16 aPort, const QString& aLocal, const QString& aSessionId)
{
    auto connection = std::make_unique<ViewerConnection>(aLocal);
    PreambleAnswer preamble;
    TMyMessage kinds;
    if (!connection->open(aPort, ViewerConnection::ChannelAuth, aSessionId) || !runPreamble777(*connection, preamble)
        || !connection->startTls() || !connection->receive(kinds) || kinds.code != 2)
        return nullptr;
    return connection;
}

// Only queues message 3 (int_32_param 1, the password) and returns. The caller reads the answer
// itself, as runGuess does in its own polling loop.
void sendPassword(ViewerConnection& aConnection, const QString& aPassword)
{
    TMyMessage request;
    request.code = 3;
    request.int_32_param = 1;
    request.string_param = aPassword;
    aConnection.send(request);
}

// Returns the answer's code as it came, not only 4 or 6. On a timeout it returns 0 and leaves
// *aRefusal untouched.
int tryPassword(ViewerConnection& aConnection, const QString& aPassword, int aTimeoutMs, int* aRefusal)
{
    sendPassword(aConnection, aPassword);
    TMyMessage answer;
    if (!aConnection.receive(answer, aTimeoutMs))
        return 0;
    if (aRefusal)
        *aRefusal = answer.int_32_param;
    return answer.code;
}

// A logon that fails still sets sent, with outcome TurnedAway, so allSent() does not wait forever
// on a guesser that never reached its password. The timer starts only after the password has gone.
void runGuess(quint16 aPort, PasswordGuess& aGuess, int aBoundMs)
{
    const std::unique_ptr<ViewerConnection> connection = beginLogon(aPort, aGuess.local);
    if (!connection) {
        aGuess.outcome = PasswordGuess::TurnedAway;
        aGuess.sent = true;
        return;
    }
    sendPassword(*connection, aGuess.password);
    aGuess.sent = true;
    QElapsedTimer timer;
    timer.start();
    // Each round waits up to 20 ms for a message and then up to 20 ms for the channel's end, so
    // the bound is checked about every 40 ms. Messages with other codes are dropped. When the
    // bound runs out, outcome stays Pending as the caller set it.
    while (timer.elapsed() < aBoundMs) {
        TMyMessage answer;
        if (connection->receive(answer, 20) && (answer.code == 4 || answer.code == 6)) {
            aGuess.tookMs = timer.elapsed();
            if (answer.code == 6)
                aGuess.outcome = PasswordGuess::Accepted;
            else
                aGuess.outcome = answer.int_32_param == 1001 ? PasswordGuess::Refused : PasswordGuess::Weighed;
            return;
        }
        if (connection->channelEnded(20)) {
            aGuess.tookMs = timer.elapsed();
            aGuess.outcome = PasswordGuess::Cut;
            return;
        }
    }
}

// Each PasswordGuess lives on the heap, so the reference `one` that each thread captures stays
// valid as fGuesses grows. For example, aSecondOctet 5 and i 3 give 127.5.3.1.
PasswordGuessers::PasswordGuessers(quint16 aPort, int aCount, int aSecondOctet, const QString& aPassword,
                                   int aBoundMs, int aKeepOnMs)
{
    for (int i = 0; i < aCount; ++i) {
        fGuesses.push_back(std::make_unique<PasswordGuess>());
        PasswordGuess& one = *fGuesses.back();
        one.local = QStringLiteral("127.%1.%2.1").arg(aSecondOctet).arg(i);
        one.password = aPassword;
        fThreads.emplace_back(QThread::create([aPort, aBoundMs, aKeepOnMs, &one] {
            QElapsedTimer keptOn;
            keptOn.start();
            // With aKeepOnMs 0 the loop runs exactly once. Otherwise each pass opens a new logon,
            // resets outcome to Pending and adds its result to tally; sent stays true after the
            // first pass.
            do {
                one.outcome = PasswordGuess::Pending;
                runGuess(aPort, one, aBoundMs);
                ++one.tally[one.outcome.load()];
            } while (keptOn.elapsed() < aKeepOnMs);
        }));
        fThreads.back()->start();
    }
}

// Waits without a bound, so no thread outlives the guesses it writes to.
PasswordGuessers::~PasswordGuessers()
{
    for (auto& thread : fThreads)
        thread->wait();
}

bool PasswordGuessers::allSent() const
{
    return std::all_of(fGuesses.begin(), fGuesses.end(), [](const auto& aGuess) { return aGuess->sent.load(); });
}

// All threads share one deadline, so aTimeoutMs bounds the whole wait. all_of stops at the first
// thread that misses it.
bool PasswordGuessers::wait(int aTimeoutMs)
{
    const QDeadlineTimer deadline(aTimeoutMs);
    return std::all_of(fThreads.begin(), fThreads.end(), [&deadline](auto& aThread) { return aThread->wait(deadline); });
}

// Looks only at each guesser's last outcome; guesses() sums every tally instead.
int PasswordGuessers::count(PasswordGuess::Outcome aOutcome) const
{
    return int(std::count_if(fGuesses.begin(), fGuesses.end(),
                             [aOutcome](const auto& aGuess) { return aGuess->outcome.load() == aOutcome; }));
}

int PasswordGuessers::guesses(PasswordGuess::Outcome aOutcome) const
{
    int sum = 0;
    for (const auto& guess : fGuesses)
        sum += guess->tally[aOutcome].load();
    return sum;
}

QVector<qint64> PasswordGuessers::times(PasswordGuess::Outcome aOutcome) const
{
    QVector<qint64> times;
    for (const auto& guess : fGuesses) {
        if (guess->outcome.load() == aOutcome)
            times.append(guess->tookMs.load());
    }
    std::sort(times.begin(), times.end());
    return times;
}

} // namespace qovtest
