// The command channel of a viewer: one encrypted request, the command run on a worker, one encrypted result.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>

#include "stoppable_thread.h"

class TMySocketBase;
class THostSession;

// The worker of one command.
// Owner: doTransportCmd, which builds it on the connection thread's stack and starts it.
// Stop request: requestStop() from doTransportCmd on every way out (the commands finish at once and do not
// poll it). Awaited by: doTransportCmd, without a time limit, before the worker object goes.
class THostCmdProcessorThread : public TStoppableThread
{
    Q_OBJECT
public:
    static constexpr int CommandTest = 1;
    static constexpr int CommandKeepAlive = 5;

    // The largest encrypted request read from the wire, and the largest plain request it may inflate to; the
    // system's own requests are a few hundred bytes.
    static constexpr int MaxRequestLength = 1024 * 1024;
    static constexpr int MaxInflatedLength = 16 * 1024 * 1024;
    // Viewers from this build on acknowledge the answer; older ones get a grace period instead.
    static constexpr int FirstAcknowledgingBuild = 70180;
    static constexpr int OldPeerGraceMs = 3000;
    static constexpr int ProgressIntervalMs = 500;

    THostCmdProcessorThread(QString aSessionId, int aCommand, QList<QString> aArgs, QByteArray aData);
    ~THostCmdProcessorThread() override;

    // The whole exchange on the calling connection thread for aSession, the channel's live session.
    static void doTransportCmd(TMySocketBase& aSocket, THostSession* aSession);
    // A viewer's text as one log line: control characters, line and paragraph separators and the backslash
    // are written as escapes ("\x0a", "\u2028", "\\"), so that the text can neither end the line nor forge
    // another, nor drive a terminal that shows the log.
    static QString escapeForLog(const QString& aText);

    // Set last by the worker, with release order, so that result, results and resultData are complete once the
    // connection thread sees it.
    std::atomic<bool> done { false };
    const QString sessionId;
    const int command;
    const QList<QString> args;
    const QByteArray requestData;
    int result = 0;
    QList<QString> results;
    QByteArray resultData;

protected:
    void run() override;
};
