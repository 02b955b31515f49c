# What one hostile user costs the others: a well-behaved client's cached proxy
# round trip beside each hostile client, against the real daemon.
tw_program(NAME tw-fairness-bench OUTPUT_NAME tw-fairness-bench SOURCES fairness_bench.cpp
  DEPS tw_stand_in_hubd tw_test_support tw_dep_sqlite3)
add_dependencies(tw-fairness-bench vorlo-tarnwick tw-standin-se)
