# Hostile clients against the real daemon process under the stand-in hubd and
# the stand-in scan engine, while a well-behaved client scans and asks the proxy.
tw_test(NAME daemon_session_fuzz_e2e_test SOURCES daemon_session_fuzz_e2e_test.cpp DEPS tw_stand_in_hubd tw_stand_in_se)
target_compile_definitions(daemon_session_fuzz_e2e_test PRIVATE TW_DAEMON_PATH="$<TARGET_FILE:vorlo-tarnwick>")
add_dependencies(daemon_session_fuzz_e2e_test vorlo-tarnwick)
