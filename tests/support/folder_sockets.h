// Local sockets as the kernel lists them for the test's network namespace: how many links a process has accepted.
#pragma once

#include <QtGlobal>

namespace qovtest {

// How many local links process aPid holds as a server: connected sockets of its own that carry an address, which
// only ends accepted by a listening socket do (a connecting end has none of its own).
int acceptedLinks(qint64 aPid);

} // namespace qovtest
