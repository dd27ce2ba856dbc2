// Whether a process that a test started, or that one of its programs started, has ended.
#pragma once

#include <QtGlobal>

namespace qovtest {

// Gone, or ended and waiting only to be reaped by its parent.
bool processGone(qint64 aPid);

} // namespace qovtest
