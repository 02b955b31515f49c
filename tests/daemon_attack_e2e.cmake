# The real daemon process with a socket for root and one for an unprivileged
# user who attacks root's tree, the daemon's answers and its quarantine thread
# with links, swaps and records of its own.
tw_test(NAME daemon_attack_e2e_test SOURCES daemon_attack_e2e_test.cpp DEPS tw_stand_in_hubd tw_stand_in_se tw_dep_sqlite3)
target_compile_definitions(daemon_attack_e2e_test PRIVATE TW_DAEMON_PATH="$<TARGET_FILE:vorlo-tarnwick>"
  TW_STANDIN_SE_PATH="$<TARGET_FILE:tw-standin-se>")
add_dependencies(daemon_attack_e2e_test vorlo-tarnwick tw-standin-se)
