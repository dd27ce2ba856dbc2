// What the process's descriptors allow: the soft limit raised to the hard one at start, and the road's caps that
// keep every peer together inside it.
#pragma once

#include <QtGlobal>

#include "road_admission.h"

// A descriptor that cannot be had where a thread starts ends the whole process (its event loop's wake-up), so the
// connections that nobody knows yet are held to what is left once the host has kept its own share.
class TDescriptorBudget
{
public:
    // What one connection on the road holds at most: its socket and the wake-ups of its connection and socket
    // threads, in the logon also those of its TLS channel and its message worker, and the options file it reads.
    static constexpr int PerRoadConnection = 6;
    // Kept for the host itself: the process with its listener, local links (tray, settings, Internet-ID) and
    // files...
    static constexpr int ForProcess = 128;
    // ... each screen channel that may be open, with its two streams and its work process...
    static constexpr int PerScreenChannel = 24;
    // ... and the other channels of viewers that have logged on...
    static constexpr int ForViewerChannels = 64;
    // ... and the accepted connections that wait at the road's gate for their place (a descriptor each).
    static constexpr int ForGate = 32;
    // However many descriptors there are, the road holds no more than this: each connection costs threads too.
    static constexpr int MaxOnRoad = 128;
    static constexpr int MaxPerSource = 16;

    // Raises the soft limit of open descriptors to the hard one, at start, before anything derives its caps from
    // it; returns the soft limit in force afterwards.
    static qint64 raiseLimit();
    static qint64 limit();

    // The road's caps within aLimit descriptors. Connections that were ended to make room still count until they
    // have gone, up to twice the caps, so twice the caps fit beside what the host keeps.
    static TRoadAdmission::TLimits roadLimits(qint64 aLimit);
};
