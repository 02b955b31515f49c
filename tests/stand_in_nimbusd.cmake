# The stand-in nimbusd: answers the daemon's cloud lookups from a table of
# verdicts over a local stream socket, in-process on its own thread or as a
# program.
tw_library(NAME tw_stand_in_nimbusd
  SOURCES support/stand_in_nimbusd.cpp
  DEPS tw_stand_in_server cf_ipc Threads::Threads)

# Runs the stand-in nimbusd at a socket path until SIGTERM; JSON lines on stdout.
tw_program(NAME tw-standin-nimbusd OUTPUT_NAME tw-standin-nimbusd
  SOURCES support/stand_in_nimbusd_main.cpp
  DEPS tw_stand_in_nimbusd)

tw_test(NAME tw_stand_in_nimbusd_test SOURCES support/stand_in_nimbusd_test.cpp
  DEPS tw_stand_in_nimbusd)
target_compile_definitions(tw_stand_in_nimbusd_test PRIVATE
  TW_STANDIN_NIMBUSD_PATH="$<TARGET_FILE:tw-standin-nimbusd>")
add_dependencies(tw_stand_in_nimbusd_test tw-standin-nimbusd)
