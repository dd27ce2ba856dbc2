# The program whose hangs the watchdog test lets the runner find; the test runs the runner itself on it.
add_executable(watchdog_subject ${_dir}/watchdog_subject.cpp)
target_link_libraries(watchdog_subject PRIVATE Threads::Threads)
qov_warnings(watchdog_subject)
add_dependencies(${TEST_TARGET} watchdog_subject)
target_compile_definitions(${TEST_TARGET} PRIVATE
  QOV_WATCHDOG_SUBJECT="$<TARGET_FILE:watchdog_subject>" QOV_WITH_XVFB="${QOV_WITH_XVFB}")
