# Each case waits for real heartbeats (about 2000 ms apart) in started programs; under a loaded
# machine the whole program needs more than the default time.
set_tests_properties(${TEST_NAME} PROPERTIES TIMEOUT 600)
