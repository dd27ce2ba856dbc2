# The cases in which the work process's frames rebuild the root, again on servers without the DAMAGE extension,
# where the capture grabs the whole root each pass.
add_test(NAME ${TEST_NAME}_no_damage
  COMMAND ${QOV_WITH_XVFB} $<TARGET_FILE:${TEST_TARGET}>
    screenStreamRebuildsTheRoot stillScreenSendsIdleRecords inputRecordsReachTheDisplay secondScreenStreamReplacesFirst)
set_tests_properties(${TEST_NAME}_no_damage PROPERTIES TIMEOUT 300
  ENVIRONMENT "QOV_HOST_BIN=$<TARGET_FILE:qov-host>;QT_QPA_PLATFORM=xcb;QOV_XVFB_ARGS=-extension DAMAGE")
