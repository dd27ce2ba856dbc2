// A test's hold on the first work process that its in-process host starts: it runs only once its endpoint's name exists
// in the shared temporary folder, so that someone else has taken the name there first, as another user who watches for
// new processes does on a machine.
#pragma once

namespace qovtest {

// Arms the hold for the next work call of this test program (one call takes it).
bool armWorkHold();
// For a static initialiser of the test program, before the work call is taken over: a work call that takes the
// armed hold waits, a bounded time, until its endpoint's name exists in the shared temporary folder. Returns whether
// it waited.
bool holdWorkCallIfArmed();
// For a static initialiser of the test program: a stranger run (see Stranger) does its work and ends here, so that
// the test may keep its usual main.
bool runStrangerCallIfAny();

} // namespace qovtest
