// What another process of a test holds in memory, read from /proc while it runs.
#pragma once

#include <QtGlobal>

namespace qovtest {

// Whether memory figures mean anything in this build: under the address sanitizer every process of the build
// carries its shadow memory and quarantine, and bounds on growth do not hold.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool MemoryIsMeasurable = false;
#else
constexpr bool MemoryIsMeasurable = true;
#endif

// Resident memory now and its high-water mark since the process started, in KiB; both 0 once it is gone.
struct ProcessMemory
{
    qint64 residentKiB = 0;
    qint64 peakKiB = 0;
};
ProcessMemory processMemory(qint64 aPid);

// Looks at one process again and again and keeps the most it held; the first look is the baseline.
class MemoryWatch
{
public:
    explicit MemoryWatch(qint64 aPid);
    void sample();
    qint64 baselineKiB() const { return fBaseline.residentKiB; }
    // The most resident memory seen, and the high-water mark at the last look.
    qint64 mostResidentKiB() const { return fMostResident; }
    qint64 peakKiB() const { return fLast.peakKiB; }
    // How far the process grew beyond its baseline at any look, the high-water mark included.
    qint64 growthKiB() const;

private:
    qint64 fPid;
    ProcessMemory fBaseline;
    ProcessMemory fLast;
    qint64 fMostResident = 0;
};

} // namespace qovtest
