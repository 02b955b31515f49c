# tw-cli, the command-line client of the daemon: its command line, its link
# to the daemon, the commands, what it writes and its read-only look at the
# databases. A library of its own so the fuzz target reads frames as it does.
tw_library(NAME tw_cli_lib
  SOURCES tw_cli/cli_args.cpp tw_cli/cli_output.cpp tw_cli/cli_link.cpp tw_cli/cli_db.cpp
          tw_cli/cli_scan.cpp tw_cli/cli_threats.cpp
  DEPS tw_sqlite tw_core cf_scanset cf_base)
tw_program(NAME tw-cli SOURCES tw_cli/main.cpp DEPS tw_cli_lib)
# A command that often runs for milliseconds: what it links is linked in, not
# relocated at each start.
tw_static_program(tw-cli)
