// TDescriptorBudget: the limit raised at start, and the road's caps derived from it.
#include "descriptor_budget.h"

#include "screen_channel_quota.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace {

// Unlimited or over-large limits become the largest int, so the caps derived from them stay within
// int.
qint64 asCount(rlim_t aValue)
{
    const auto most = static_cast<rlim_t>(std::numeric_limits<int>::max());
    return static_cast<qint64>(aValue == RLIM_INFINITY ? most : std::min(aValue, most));
}

} // namespace

qint64 TDescriptorBudget::raiseLimit()
{
    rlimit limits {};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0)
        return limit();
    // Raised only when the soft limit is below the hard one; the value returned is read afresh
    // either way.
    if (limits.rlim_cur != limits.rlim_max) {
        limits.rlim_cur = limits.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limits);
    }
    return limit();
}

qint64 TDescriptorBudget::limit()
{
    rlimit limits {};
    return ::getrlimit(RLIMIT_NOFILE, &limits) == 0 ? asCount(limits.rlim_cur) : 1024;
}

TRoadAdmission::TLimits TDescriptorBudget::roadLimits(qint64 aLimit)
{
    const qint64 kept =
        ForProcess + qint64(TScreenChannelQuota::Total) * PerScreenChannel + ForViewerChannels + ForGate;
    // What is left beyond the host's share is halved, as ended connections count until gone, then
    // split by six per connection: 1200 left gives 1200 / 12 = 100.
    const qint64 forRoad = std::max<qint64>(aLimit - kept, 0) / (2 * PerRoadConnection);
    TRoadAdmission::TLimits limits;
    limits.total = static_cast<int>(std::clamp<qint64>(forRoad, 2, MaxOnRoad));
    // A quarter of the road per source, between 1 and 16: a total of 100 gives 25, cut to 16.
    limits.perSource = std::clamp(limits.total / 4, 1, MaxPerSource);
    return limits;
}
