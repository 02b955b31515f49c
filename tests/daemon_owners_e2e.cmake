# The real daemon process serving root, a user and a third user's files:
# entry operations by owners, nothing done through a hard link to another
# owner's file, an empty token taken as none.
tw_test(NAME daemon_owners_e2e_test SOURCES daemon_owners_e2e_test.cpp
  DEPS tw_stand_in_hubd tw_stand_in_se tw_sqlite)
target_compile_definitions(daemon_owners_e2e_test PRIVATE TW_DAEMON_PATH="$<TARGET_FILE:vorlo-tarnwick>"
  TW_STANDIN_SE_PATH="$<TARGET_FILE:tw-standin-se>")
add_dependencies(daemon_owners_e2e_test vorlo-tarnwick tw-standin-se)
