# What the users' copy of the threats database costs: root's and a user's
# notification delays and root's sync, with and without a user's lock on
# the copy, against the real daemon.
tw_program(NAME tw-copy-bench OUTPUT_NAME tw-copy-bench SOURCES copy_bench.cpp
  DEPS tw_stand_in_hubd tw_test_support tw_dep_sqlite3)
add_dependencies(tw-copy-bench vorlo-tarnwick tw-standin-se)
