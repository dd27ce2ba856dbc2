// Logons as a viewer drives them, for the tests that weigh the road and the logon: up to the host's first message
// in TLS, and one password.
#pragma once

#include <QString>
#include <QUuid>
#include <QVector>

#include <atomic>
#include <memory>
#include <vector>

class QThread;

namespace qovtest {

class ViewerConnection;

// Road preamble from aLocal, request 777, TLS, and the host's first message (2); null when it did not get there.
std::unique_ptr<ViewerConnection> beginLogon(quint16 aPort, const QString& aLocal = QStringLiteral("127.0.0.1"),
                                             const QString& aSessionId = QUuid::createUuid().toString());
// Sends message 3 with aPassword, without waiting.
void sendPassword(ViewerConnection& aConnection, const QString& aPassword);
// Message 3 with aPassword; the host's answer code (6 accepted, 4 refused), 0 when none came in aTimeoutMs.
// aRefusal, when given, receives the answer's int_32_param (1001 or 1002 with a refusal).
int tryPassword(ViewerConnection& aConnection, const QString& aPassword, int aTimeoutMs, int* aRefusal = nullptr);

// One password from a network of its own (aLocal) and what became of it, for tests that send many at once, each
// on a thread of its own.
struct PasswordGuess
{
    enum Outcome {
        Pending,
        // The connection ended before the host's first message in TLS.
        TurnedAway,
        // Message 4 with 1002: the password was weighed and found wrong; 6 for the right one.
        Weighed,
        Accepted,
        // Message 4 with 1001: the host says it has no password set.
        Refused,
        // The channel ended without an answer.
        Cut,
    };
    static constexpr int Outcomes = Cut + 1;
    QString local;
    QString password;
    std::atomic<int> outcome { Pending }; // of the last guess
    std::atomic<bool> sent { false }; // the first password has gone, or the connection was turned away before
    std::atomic<qint64> tookMs { -1 };  // from the last password to its answer or the end
    // Every guess's outcome, for a guesser that guesses again and again.
    std::atomic<int> tally[Outcomes] {};
};
// Runs aGuess: the logon up to the host's first message, the password, and its answer within aBoundMs.
void runGuess(quint16 aPort, PasswordGuess& aGuess, int aBoundMs);

// aCount guessers with aPassword that start at once, each from a network of its own (127.aSecondOctet.i.1) and on
// a thread of its own, each guessing once, or (aKeepOnMs) on a new connection after each outcome until aKeepOnMs
// have passed; the object waits for them all before it goes.
class PasswordGuessers
{
public:
    PasswordGuessers(quint16 aPort, int aCount, int aSecondOctet, const QString& aPassword, int aBoundMs,
                     int aKeepOnMs = 0);
    ~PasswordGuessers();
    PasswordGuessers(const PasswordGuessers&) = delete;
    PasswordGuessers& operator=(const PasswordGuessers&) = delete;

    // Every password has gone, or its connection was turned away before.
    bool allSent() const;
    // Every guess has its outcome within aTimeoutMs.
    bool wait(int aTimeoutMs);
    // Guessers whose last guess had aOutcome.
    int count(PasswordGuess::Outcome aOutcome) const;
    // Guesses with aOutcome, every guess of every guesser.
    int guesses(PasswordGuess::Outcome aOutcome) const;
    // The times from a password to its answer or end, among guesses with aOutcome, shortest first.
    QVector<qint64> times(PasswordGuess::Outcome aOutcome) const;

private:
    std::vector<std::unique_ptr<PasswordGuess>> fGuesses;
    std::vector<std::unique_ptr<QThread>> fThreads;
};

} // namespace qovtest
