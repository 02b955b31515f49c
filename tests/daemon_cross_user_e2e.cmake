# The real daemon process with one client socket for root and one for another
# user: the other user's client goes after root's work and is refused.
tw_test(NAME daemon_cross_user_e2e_test SOURCES daemon_cross_user_e2e_test.cpp
  DEPS tw_stand_in_hubd tw_stand_in_se tw_sqlite)
target_compile_definitions(daemon_cross_user_e2e_test PRIVATE TW_DAEMON_PATH="$<TARGET_FILE:vorlo-tarnwick>"
  TW_STANDIN_SE_PATH="$<TARGET_FILE:tw-standin-se>")
add_dependencies(daemon_cross_user_e2e_test vorlo-tarnwick tw-standin-se)
