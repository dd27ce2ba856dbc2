// The real program as host service under a descriptor limit, as a desktop session starts it, with its process.
#pragma once

#include <QCoreApplication>

#include "road_process.h"
#include "viewer_host.h"

namespace qovtest {

struct LimitedViewerHost
{
    // The soft and hard limit of a usual desktop session.
    static constexpr int DesktopLimit = 1024;

    DescriptorLimitedHost limited;
    ViewerTestHost host;
    qint64 pid = 0;

    explicit LimitedViewerHost(int aSoft = DesktopLimit, int aHard = DesktopLimit)
        : limited(aSoft, aHard)
    {}
    // Starts the program with aPassword and finds its process; false when either fails.
    bool start(const QString& aPassword)
    {
        if (!limited.isSet() || !host.start(aPassword))
            return false;
        pid = findDescendant(QCoreApplication::applicationPid(), {limited.program()});
        return pid != 0;
    }
    bool isAlive() const { return pid != 0 && !processArguments(pid).isEmpty(); }
};

} // namespace qovtest
