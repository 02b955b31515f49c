# End-to-end tests of the daemon's start-up and exits: log paths that are no
# files, signals at any moment of start-up, an explained reason for every exit.
tw_test(NAME daemon_startup_e2e_test SOURCES daemon_startup_e2e_test.cpp DEPS tw_stand_in_hubd)
target_compile_definitions(daemon_startup_e2e_test PRIVATE TW_DAEMON_PATH="$<TARGET_FILE:vorlo-tarnwick>")
add_dependencies(daemon_startup_e2e_test vorlo-tarnwick)
