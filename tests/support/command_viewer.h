// Viewer side of the command channel for tests: building requests and reading the host's answer.
#pragma once

#include <QByteArray>
#include <QStringList>

class TMySocketBase;

namespace qovtest {

// The UTF-16LE string-list text, written here independently of the program: FF FE, then each item and CR LF.
QByteArray commandListText(const QStringList& aItems);
// The plain request content: int32 little-endian text length, the text, then aData.
QByteArray commandPlain(const QByteArray& aListText, const QByteArray& aData = QByteArray());
// The plain content compressed and put in the envelope under aKeyHandle; empty on failure.
QByteArray sealCommand(quint32 aKeyHandle, const QByteArray& aPlain);
// The bytes on the wire: int32 big-endian length, then the body.
QByteArray frameCommand(const QByteArray& aBody);

// Waits until a byte is there to read (true) or the host has closed the connection or the time is up (false),
// letting this thread's events run: the host's close reaches a socket made on this thread only through them.
bool waitReadable(TMySocketBase& aSocket, int aTimeoutMs);
// Waits until the host closes the connection; the bytes that arrived meanwhile go to aLeftOver.
bool waitClosed(TMySocketBase& aSocket, int aTimeoutMs, QByteArray* aLeftOver = nullptr);

struct CommandAnswer
{
    enum Kind { Closed, NoResult, Result, Malformed };
    Kind kind = Malformed;
    int progressWords = 0;
    QStringList items;        // the result list, result code last
    QByteArray listText;      // the list's bytes as sent
    QByteArray data;          // what follows the list
};

// Reads progress words, the end mark and the result. Closed means the connection ended before any byte.
CommandAnswer readCommandAnswer(TMySocketBase& aSocket, quint32 aKeyHandle, int aTimeoutMs);

} // namespace qovtest
