# End-to-end tests of the real daemon process against odd run and
# variable-data directories, and of what each way of ending leaves on disk.
tw_test(NAME daemon_dirs_e2e_test SOURCES daemon_dirs_e2e_test.cpp DEPS tw_stand_in_hubd)
target_compile_definitions(daemon_dirs_e2e_test PRIVATE
  TW_DAEMON_PATH="$<TARGET_FILE:vorlo-tarnwick>"
  TW_BUILD_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(daemon_dirs_e2e_test vorlo-tarnwick)
