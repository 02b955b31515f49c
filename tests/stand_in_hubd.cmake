# The stand-in hubd: starts the daemon on one end of a socket pair and speaks
# hubd's side of the link, for end-to-end tests and the demo runner.
tw_library(NAME tw_stand_in_hubd
  SOURCES support/stand_in_hubd.cpp
  DEPS Threads::Threads)

tw_test(NAME tw_stand_in_hubd_test SOURCES support/stand_in_hubd_test.cpp DEPS tw_stand_in_hubd)

# Runs the daemon under the stand-in in the foreground; Ctrl-C stops it cleanly.
tw_program(NAME tw-demo-hubd OUTPUT_NAME tw-demo-hubd
  SOURCES support/demo_hubd.cpp
  DEPS tw_stand_in_hubd cf_base)
