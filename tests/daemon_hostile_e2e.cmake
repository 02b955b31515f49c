# The real daemon process with a socket for root and one for an unprivileged
# user whose clients try to take the daemon away from root.
tw_test(NAME daemon_hostile_e2e_test SOURCES daemon_hostile_e2e_test.cpp DEPS tw_stand_in_hubd)
target_compile_definitions(daemon_hostile_e2e_test PRIVATE TW_DAEMON_PATH="$<TARGET_FILE:vorlo-tarnwick>"
  TW_STANDIN_SE_PATH="$<TARGET_FILE:tw-standin-se>")
add_dependencies(daemon_hostile_e2e_test vorlo-tarnwick tw-standin-se)
