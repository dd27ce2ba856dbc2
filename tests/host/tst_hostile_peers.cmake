# Several cases start the program afresh and wait out the password budget's seconds in real time; under a loaded
# machine the whole program needs more than the default time.
set_tests_properties(${TEST_NAME} PROPERTIES TIMEOUT 900)
