# Two floods against the program, each waiting out the password budget's seconds in real time.
set_tests_properties(${TEST_NAME} PROPERTIES TIMEOUT 900)
