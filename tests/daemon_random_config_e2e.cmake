# Random configurations against the real daemon process: each is applied or
# refused with 102, and a daemon that took it keeps serving.
tw_test(NAME daemon_random_config_e2e_test SOURCES daemon_random_config_e2e_test.cpp DEPS tw_stand_in_hubd)
target_compile_definitions(daemon_random_config_e2e_test PRIVATE TW_DAEMON_PATH="$<TARGET_FILE:vorlo-tarnwick>")
add_dependencies(daemon_random_config_e2e_test vorlo-tarnwick)
