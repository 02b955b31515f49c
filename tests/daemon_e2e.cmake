# End-to-end tests of the real daemon process under the stand-in hubd.
tw_test(NAME daemon_e2e_test SOURCES daemon_e2e_test.cpp DEPS tw_stand_in_hubd)
target_compile_definitions(daemon_e2e_test PRIVATE TW_DAEMON_PATH="$<TARGET_FILE:vorlo-tarnwick>")
add_dependencies(daemon_e2e_test vorlo-tarnwick)
