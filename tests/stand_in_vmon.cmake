# The stand-in vmon: connects to the daemon's vmon socket and plays vmon's
# side of the link, in-process on its own thread or as a program.
tw_library(NAME tw_stand_in_vmon
  SOURCES support/stand_in_vmon.cpp
  DEPS tw_stand_in_server cf_ipc tw_dep_sqlite3 Threads::Threads)

# Serves the vmon link until SIGTERM; JSON lines on stdout, commands on stdin.
tw_program(NAME tw-standin-vmon OUTPUT_NAME tw-standin-vmon
  SOURCES support/stand_in_vmon_main.cpp
  DEPS tw_stand_in_vmon)

tw_test(NAME tw_stand_in_vmon_test SOURCES support/stand_in_vmon_test.cpp
  DEPS tw_stand_in_vmon tw_session tw_hubd_peer)
target_compile_definitions(tw_stand_in_vmon_test PRIVATE TW_STANDIN_VMON_PATH="$<TARGET_FILE:tw-standin-vmon>")
add_dependencies(tw_stand_in_vmon_test tw-standin-vmon)
