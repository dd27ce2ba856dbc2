// Viewer side of the command channel for tests.
#include "command_viewer.h"

#include "my_encryption.h"
#include "my_socket_base.h"
#include "my_zlib_compressor.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QtEndian>

namespace qovtest {

namespace {

constexpr int PollMs = 5;

// Each UTF-16 code unit becomes two bytes, low byte first, so "A" (0x0041) gives 41 00; no
// byte-order mark is added here.
QByteArray utf16le(const QString& aText)
{
    QByteArray bytes;
    for (const QChar c : aText) {
        bytes.append(static_cast<char>(c.unicode() & 0xff));
        bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    return bytes;
}

// The list back from its text; false when the text is not a BOM-led UTF-16LE list of CR LF-ended items.
bool parseListText(const QByteArray& aText, QStringList& aItems)
{
    // Rejects text shorter than the mark, of odd length, or not opening with FF FE; the even
    // length also keeps aText[i + 1] in range in the loop below.
    if (aText.size() < 2 || aText.size() % 2 != 0 || static_cast<quint8>(aText[0]) != 0xff
        || static_cast<quint8>(aText[1]) != 0xfe)
        return false;
    QString text;
    for (int i = 2; i < aText.size(); i += 2)
        text.append(QChar(static_cast<ushort>(static_cast<quint8>(aText[i]) | static_cast<quint8>(aText[i + 1]) << 8)));
    // Every item ends in CR LF, so the last one is chopped before splitting: "a\r\nb\r\n" becomes
    // "a\r\nb", then ["a", "b"].
    if (!text.endsWith(QLatin1String("\r\n")))
        return false;
    text.chop(2);
    aItems = text.split(QStringLiteral("\r\n"));
    return true;
}

} // namespace

QByteArray commandListText(const QStringList& aItems)
{
    // An empty list gives no bytes at all, not a lone FF FE.
    if (aItems.isEmpty())
        return QByteArray();
    QByteArray text("\xff\xfe", 2);
    for (const QString& item : aItems)
        text.append(utf16le(item + QStringLiteral("\r\n")));
    return text;
}

QByteArray commandPlain(const QByteArray& aListText, const QByteArray& aData)
{
    QByteArray plain(4, Qt::Uninitialized);
    // The prefix counts only the list text; aData has no length of its own and runs to the end.
    qToLittleEndian<qint32>(aListText.size(), plain.data());
    return plain + aListText + aData;
}

QByteArray sealCommand(quint32 aKeyHandle, const QByteArray& aPlain)
{
    QByteArray body;
    // Compressed first, then encrypted in place; readCommandAnswer undoes the two steps in reverse
    // order.
    if (!TMyZLibCompressor::gzipCompress(aPlain, body, -1) || !TMyEncryption::encryptData(aKeyHandle, body))
        return QByteArray();
    return body;
}

QByteArray frameCommand(const QByteArray& aBody)
{
    QByteArray frame(4, Qt::Uninitialized);
    // Unlike the little-endian inner length, the frame length is big-endian: a 300-byte body gets
    // 00 00 01 2C.
    qToBigEndian<qint32>(aBody.size(), frame.data());
    return frame + aBody;
}

bool waitReadable(TMySocketBase& aSocket, int aTimeoutMs)
{
    const QDeadlineTimer deadline(aTimeoutMs);
    for (;;) {
        if (aSocket.checkForDataOnSource(PollMs))
            return true;
        if (aSocket.isTerminated() || !aSocket.isConnected() || deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, PollMs);
    }
}

bool waitClosed(TMySocketBase& aSocket, int aTimeoutMs, QByteArray* aLeftOver)
{
    const QDeadlineTimer deadline(aTimeoutMs);
    QByteArray got;
    QByteArray byte;
    bool closed = false;
    for (;;) {
        // Drains one byte at a time, so every byte that came before the close is kept for
        // aLeftOver.
        while (aSocket.checkForDataOnSource(1) && aSocket.readData(1, byte))
            got.append(byte);
        closed = aSocket.isTerminated() || !aSocket.isConnected();
        if (closed || deadline.hasExpired())
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, PollMs);
        // The sleep keeps the loop from spinning when processEvents returns at once.
        QThread::msleep(PollMs);
    }
    if (aLeftOver)
        *aLeftOver = got;
    return closed;
}

CommandAnswer readCommandAnswer(TMySocketBase& aSocket, quint32 aKeyHandle, int aTimeoutMs)
{
    CommandAnswer answer;
    const QDeadlineTimer deadline(aTimeoutMs);
    // At least 1 ms, so an expired deadline still gives the waits a positive timeout instead of
    // zero.
    auto remaining = [&deadline] { return static_cast<int>(qMax<qint64>(1, deadline.remainingTime())); };
    // Each answer part is written whole, so once its first byte is there the rest follows at once.
    auto readWord = [&](qint32& aValue) { return waitReadable(aSocket, remaining()) && aSocket.readInt32(aValue, TByteOrder::BigEndian); };

    qint32 word = 0;
    // Zero words are progress marks and are counted; the first nonzero word must be the end mark
    // 1, then -1 (no result) or 1 followed by a length and the sealed body.
    for (;;) {
        if (!readWord(word)) {
            // Closed only when nothing at all arrived and the host then closed; a timeout, or a
            // close after progress words, leaves the answer Malformed.
            if (answer.progressWords == 0 && waitClosed(aSocket, remaining()))
                answer.kind = CommandAnswer::Closed;
            return answer;
        }
        if (word != 0)
            break;
        ++answer.progressWords;
    }
    if (word != 1 || !readWord(word))
        return answer;
    if (word == -1) {
        answer.kind = CommandAnswer::NoResult;
        return answer;
    }
    qint32 length = 0;
    QByteArray body;
    // The length must be positive, and readData must deliver exactly that many bytes.
    if (word != 1 || !readWord(length) || length <= 0 || !aSocket.readData(length, body))
        return answer;
    QByteArray plain;
    if (!TMyEncryption::decryptData(aKeyHandle, body) || !TMyZLibCompressor::gzipDecompress(body, plain)
        || plain.size() < 4)
        return answer;
    const qint32 textLength = qFromLittleEndian<qint32>(plain.constData());
    // Keeps both mid() calls inside the buffer: with 20 plain bytes and a text length of 10, the
    // list is bytes 4 to 13 and the data bytes 14 to 19.
    if (textLength < 0 || textLength > plain.size() - 4)
        return answer;
    answer.listText = plain.mid(4, textLength);
    answer.data = plain.mid(4 + textLength);
    // When the list does not parse, listText and data are still filled but the kind stays
    // Malformed.
    if (parseListText(answer.listText, answer.items))
        answer.kind = CommandAnswer::Result;
    return answer;
}

} // namespace qovtest
