# The real daemon process serving clients on its per-uid socket, under the
# stand-in hubd and the stand-in scan engine.
tw_test(NAME daemon_client_e2e_test SOURCES daemon_client_e2e_test.cpp DEPS tw_stand_in_hubd tw_stand_in_se)
target_compile_definitions(daemon_client_e2e_test PRIVATE TW_DAEMON_PATH="$<TARGET_FILE:vorlo-tarnwick>")
add_dependencies(daemon_client_e2e_test vorlo-tarnwick)
