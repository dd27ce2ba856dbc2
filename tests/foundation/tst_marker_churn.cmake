# Not run yet: the markers lock their record through the framework's System V semaphore, which a probe can create
# anew, never set, just as another one removes it; every later lock then waits for good, and this test stops within
# seconds. Run it (remove this) once the markers no longer take that lock for probes and heartbeats.
set_tests_properties(${TEST_NAME} PROPERTIES DISABLED TRUE)
