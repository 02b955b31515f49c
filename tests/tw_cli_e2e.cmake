# tw-cli run as a program against the real daemon under the stand-in hubd and
# the stand-in scan engine.
tw_test(NAME tw_cli_e2e_test SOURCES tw_cli_e2e_test.cpp DEPS tw_stand_in_hubd tw_stand_in_se tw_sqlite)
target_compile_definitions(tw_cli_e2e_test PRIVATE
  TW_DAEMON_PATH="$<TARGET_FILE:vorlo-tarnwick>" TW_CLI_PATH="$<TARGET_FILE:tw-cli>")
add_dependencies(tw_cli_e2e_test vorlo-tarnwick tw-cli)
