// The scrypt password hash under which the machine password is stored.
#pragma once

#include <QByteArray>
#include <QString>

class TSCrypt
{
public:
    // Salt of every password hash; changing it would invalidate every stored hash.
    static const QString Default_Salt;

    // The stored form of a password: scrypt of its UTF-8 bytes under Default_Salt,
    // N 16384, r 8, p 1, 64 bytes. On failure the output is empty.
    static bool scrypt(const QString& aPassword, QByteArray& aOut);

    // scrypt (RFC 7914) with the given parameters; on failure the output is empty.
    static bool scryptLowLevel(const QByteArray& aPassword, const QByteArray& aSalt, int aN, int aR, int aP,
                               int aKeyLen, QByteArray& aOut);

    // Compares two stored hashes in time independent of where they differ, so that a
    // logon's answer time tells nothing about how close a guess came.
    static bool hashesEqual(const QString& aFirst, const QString& aSecond);

    // Password hashes run on many short-lived threads, each with 16 MiB of working memory. Left to itself the
    // C library raises its mmap threshold once the first such block is freed, keeps later ones in per-thread
    // pools, and gives new threads pools of their own up to eight per core: every thread that ever hashed would
    // hold its 16 MiB for good. This fixes the threshold below a hash's memory, so that each block goes back to
    // the system when freed, and keeps the pools few. Called once at start, before other threads run.
    static constexpr int HashMemoryThreshold = 1024 * 1024;
    static constexpr int MemoryPools = 4;
    static void limitRetainedMemory();

    // Gives the pools' free pages back to the system. Many connections at once leave their pools grown, with the
    // free space scattered between blocks that live on; called when a connection's thread ends, so that a burst of
    // logons does not stay in the resident size.
    static void releaseFreeMemory();
};
