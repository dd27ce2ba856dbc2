# Each case starts the program afresh and lets a crowd of hundreds turn the road over; the guessers' case waits
# out the password line in real time.
set_tests_properties(${TEST_NAME} PROPERTIES TIMEOUT 900)
