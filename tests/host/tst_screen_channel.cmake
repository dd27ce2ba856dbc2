# The cases in which a viewer's frames rebuild the root, again on a server without the DAMAGE extension, where the
# capture grabs the whole root each pass.
add_test(NAME ${TEST_NAME}_no_damage
  COMMAND ${QOV_WITH_XVFB} $<TARGET_FILE:${TEST_TARGET}> framesRebuildTheRoot inputReachesTheDesktop programServesTheScreen)
set_tests_properties(${TEST_NAME}_no_damage PROPERTIES TIMEOUT 300
  ENVIRONMENT "QOV_HOST_BIN=$<TARGET_FILE:qov-host>;QT_QPA_PLATFORM=xcb;QOV_XVFB_ARGS=-extension DAMAGE")
