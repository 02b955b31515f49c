# The real daemon process with a socket for root and one for an unprivileged
# user who floods the log, the scan subscribers and its memory budget, and a
# scan of files its user cannot open.
tw_test(NAME daemon_user_share_e2e_test SOURCES daemon_user_share_e2e_test.cpp DEPS tw_stand_in_hubd tw_stand_in_se)
target_compile_definitions(daemon_user_share_e2e_test PRIVATE TW_DAEMON_PATH="$<TARGET_FILE:vorlo-tarnwick>"
  TW_STANDIN_SE_PATH="$<TARGET_FILE:tw-standin-se>")
add_dependencies(daemon_user_share_e2e_test vorlo-tarnwick tw-standin-se)
