# The real daemon process with a socket for root and one for another user: a
# user's cure held at the engine delays none of root's.
tw_test(NAME daemon_cure_turns_e2e_test SOURCES daemon_cure_turns_e2e_test.cpp
  DEPS tw_stand_in_hubd tw_stand_in_se)
target_compile_definitions(daemon_cure_turns_e2e_test PRIVATE TW_DAEMON_PATH="$<TARGET_FILE:vorlo-tarnwick>")
add_dependencies(daemon_cure_turns_e2e_test vorlo-tarnwick)
