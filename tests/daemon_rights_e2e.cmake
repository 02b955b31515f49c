# The real daemon process serving a user whose every request is answered as
# the kernel answered the user's own system call: objects of ownership
# classes, ACLs, a sticky directory, protective flags and a read-only mount,
# against listings, verdicts, scans, threat and quarantine operations.
tw_test(NAME daemon_rights_e2e_test SOURCES daemon_rights_e2e_test.cpp
  DEPS tw_stand_in_hubd tw_stand_in_se tw_files tw_dep_sqlite3)
target_compile_definitions(daemon_rights_e2e_test PRIVATE TW_DAEMON_PATH="$<TARGET_FILE:vorlo-tarnwick>"
  TW_STANDIN_SE_PATH="$<TARGET_FILE:tw-standin-se>")
add_dependencies(daemon_rights_e2e_test vorlo-tarnwick tw-standin-se)
