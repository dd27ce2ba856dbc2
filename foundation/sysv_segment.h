// Named System V shared-memory segments under the framework's keys, made, read and removed without its lock.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <sys/types.h>

// One named segment. The name gives a key file in the temporary folder, and the file's inode the System V key,
// exactly as for the framework's named shared memory of that name: processes that use either find the same
// segment (same key, mode 0600, the size asked). The key file is made with the segment and goes with it.
//
// The framework guards every use of such a segment with a System V semaphore that a process can leave created
// and never set, after which every use waits for good; nothing here takes it. Making a segment and removing one
// hold an advisory lock on the key file instead, which the system drops with its holder, and every wait for it is
// bounded; readers take no lock at all and see the values through atomic loads that match the owner's stores.
//
// A segment is left behind when nobody is attached to it and the process that made it is gone (or its number
// now belongs to a process started after the segment). Only such a segment is ever removed by anyone but its
// owner: one made a moment ago, not yet attached by its maker, stays.
//
// The owner's side (create, store, release) belongs to one thread at a time; the readers' side is static and
// runs on any thread.
class TSysVSegment
{
public:
    // What a look at a name found: nothing, a segment this process may not attach for reading and writing, or
    // one it may.
    enum class TPresence { Missing, Denied, Present };
    enum class TCreation { Created, Held, Failed };

    explicit TSysVSegment(const QString& aName);
    // Releases a segment still held.
    ~TSysVSegment();
    Q_DISABLE_COPY(TSysVSegment)

    // The key file of a name: the framework's native key of its named shared memory of that name.
    static QString keyFilePath(const QString& aName);

    // Makes the segment, zero-filled, and attaches it for reading and writing. A segment left behind under the
    // name is removed first; Held means the name belongs to a segment that is not.
    TCreation create(int aSize);
    bool isCreated() const { return fAddress != nullptr; }
    int size() const { return fSize; }
    // Atomic stores into the created segment, at offsets aligned to the value's width.
    void storeInt32(int aOffset, qint32 aValue);
    void storeInt64(int aOffset, qint64 aValue);
    // Detaches and removes the segment at once (a reader still attached keeps only its own view) and its key
    // file; nothing when none was created.
    void release();

    // Whether a segment exists under the name. A look that finds one left behind removes it afterwards.
    static TPresence presence(const QString& aName);
    // One reading of the 64-bit value at aOffset (aligned to 8), attached read-only for that moment only;
    // aValue stays empty when the segment is too small to hold it. A segment left behind is removed afterwards.
    static TPresence readInt64(const QString& aName, int aOffset, std::optional<qint64>& aValue);

    // Whether the process aPid still runs and is the one that made a segment at aMadeAt (seconds since the
    // epoch): one that ended but was not reaped yet does not run, and one started after that only reuses the
    // number.
    static bool isMakerRunning(pid_t aPid, qint64 aMadeAt);

private:
    QByteArray fKeyFile;
    int fId = -1;
    void* fAddress = nullptr;
    int fSize = 0;
};
