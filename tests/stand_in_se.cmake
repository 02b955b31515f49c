# The stand-in scan engine: answers the daemon's scan-engine requests over a
# local stream socket, in-process on its own thread or as a program.
tw_library(NAME tw_stand_in_se
  SOURCES support/stand_in_se.cpp support/stand_in_se_script.cpp
  DEPS tw_stand_in_server cf_ipc Threads::Threads)

# Runs the stand-in engine at a socket path until SIGTERM; control lines on stdin.
tw_program(NAME tw-standin-se OUTPUT_NAME tw-standin-se
  SOURCES support/stand_in_se_main.cpp
  DEPS tw_stand_in_se)

tw_test(NAME tw_stand_in_se_test SOURCES support/stand_in_se_test.cpp DEPS tw_stand_in_se)
target_compile_definitions(tw_stand_in_se_test PRIVATE TW_STANDIN_SE_PATH="$<TARGET_FILE:tw-standin-se>")
add_dependencies(tw_stand_in_se_test tw-standin-se)
