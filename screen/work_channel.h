// The work-process channel between the host's screen threads and the work process: the command that opens a
// connection, the records of the screen and input streams, and their words and blocks on one connection.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <functional>

class TMySocketBase;

// One input-stream record as read: its kind and, for the kinds that carry one, the block.
struct TInputStreamRecord
{
    qint32 kind = 0;
    // Kinds 1, 2 and 3 with a block of at least one byte; such a record is answered with its length.
    bool hasBlock = false;
    QByteArray block;
};

// The work-process channel on one connection: the command word, then records of big-endian 32-bit words and
// length-prefixed blocks. Each write goes out whole, so the socket never carries half a record. The endpoint that
// a work process serves is TCommonUtils::ipcEndpointName of its id.
class TWorkChannel
{
public:
    // The word that opens a connection (host to work process).
    enum TCommand : quint32 { ScreenStream = 3, InputStream = 4, TerminalSessionInfo = 5 };
    // Screen-stream records (work process to host); kinds 1 to 3 are acknowledged with the int32 1.
    enum TScreenKind : qint32 { ScreenIdle = 0, ScreenFrames = 1, ScreenViewerData = 2, ScreenHostMessage = 3 };
    // Input-stream records (host to work process); kinds 1 to 3 are answered with their length, 7 with 7. Kind 8
    // carries nothing and is answered with 8 once every input record taken before it has been replayed (or can
    // no longer be: the session ended): the host sends it when its viewer has gone, so that the channel ends only
    // after what the viewer sent has reached the desktop.
    enum TInputKind : qint32 {
        InputRecords = 1,
        InputViewerData = 2,
        InputHostMessage = 3,
        InputKeepAlive = 7,
        InputDrain = 8
    };
    static constexpr qint32 ScreenAck = 1;
    // The longest block of frame records or input records accepted, and the longest record document.
    static constexpr qint32 MaxBlockLength = 104857600;
    static constexpr qint32 MaxDocumentLength = 1048576;

    explicit TWorkChannel(TMySocketBase& aSocket)
        : fSocket(aSocket)
    {}

    bool readWord(qint32& aValue);
    bool readWord(quint32& aValue);
    bool writeWord(qint32 aValue);
    // A length of aMinLength to aMaxLength, then that many bytes; any other length fails with nothing more read.
    bool readBlock(QByteArray& aBlock, qint32 aMinLength, qint32 aMaxLength);
    bool writeBlock(const QByteArray& aBlock);
    // A kind followed by a length-prefixed block.
    bool writeRecord(qint32 aKind, const QByteArray& aBlock);
    // Waits for the next record to begin: false, with nothing read, when the peer has closed its end (bytes it
    // sent before are left unread), aEnded says so, the connection has ended, or nothing came for the read
    // time-out. Whoever makes aEnded true wakes the socket's waiters (TMySocketBase::wakeWaiters()); aEnded is asked
    // under the socket's state lock, so it only looks at flags.
    bool awaitRecord(const std::function<bool()>& aEnded);
    // The peer closed its end, or the connection ended here (or is not up).
    bool hasEnded() const;
    // The next input-stream record. A negative length, or one past MaxBlockLength, fails: the host never sends one,
    // and the stream cannot be read on after it.
    bool readInputRecord(TInputStreamRecord& aRecord);

private:
    TMySocketBase& fSocket;
};
