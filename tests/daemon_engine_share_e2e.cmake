# The real daemon process with a socket for root and one for an unprivileged
# user who floods the scan engine from 64 sessions while root's proxy, flow
# and scan are answered; the stand-in engine runs as a program of its own.
tw_test(NAME daemon_engine_share_e2e_test SOURCES daemon_engine_share_e2e_test.cpp DEPS tw_stand_in_hubd)
target_compile_definitions(daemon_engine_share_e2e_test PRIVATE TW_DAEMON_PATH="$<TARGET_FILE:vorlo-tarnwick>"
  TW_STANDIN_SE_PATH="$<TARGET_FILE:tw-standin-se>")
add_dependencies(daemon_engine_share_e2e_test vorlo-tarnwick tw-standin-se)
