// Reads VmRSS and VmHWM of a process from /proc.
#include "process_memory.h"

#include <QByteArray>
#include <QFile>
#include <QList>

namespace qovtest {

ProcessMemory processMemory(qint64 aPid)
{
    ProcessMemory memory;
    QFile status(QStringLiteral("/proc/%1/status").arg(aPid));
    // An unreadable status file, as for a process that is gone, leaves both figures at 0.
    if (!status.open(QIODevice::ReadOnly))
        return memory;
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray& line : lines) {
        // "VmRSS:\t  12345 kB"
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2)
            continue;
        if (fields.first() == "VmRSS:")
            memory.residentKiB = fields.at(1).toLongLong();
        else if (fields.first() == "VmHWM:")
            memory.peakKiB = fields.at(1).toLongLong();
    }
    return memory;
}

MemoryWatch::MemoryWatch(qint64 aPid)
    : fPid(aPid)
    , fBaseline(processMemory(aPid))
    , fLast(fBaseline)
    , fMostResident(fBaseline.residentKiB)
{}

void MemoryWatch::sample()
{
    const ProcessMemory now = processMemory(fPid);
    // A resident size of 0 is taken to mean the process is gone, so fLast and fMostResident keep
    // their values from the last real look.
    if (now.residentKiB == 0)
        return; // gone: the last look stands
    fLast = now;
    fMostResident = qMax(fMostResident, now.residentKiB);
}

qint64 MemoryWatch::growthKiB() const
{
    // With a baseline of 10000, a most-resident of 12000 and a peak of 15000, the growth is 5000
    // KiB. A peak that was reached between looks still counts.
    return qMax(fMostResident, fLast.peakKiB) - fBaseline.residentKiB;
}

} // namespace qovtest
