# Two cases that each wait out the host's 30 s limit for a viewer that takes nothing, beside a slow viewer that
# must outlast it; under a loaded machine the whole program needs more than the default time.
set_tests_properties(${TEST_NAME} PROPERTIES TIMEOUT 600)
