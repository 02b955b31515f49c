# The real daemon process with users at their own uids: the databases are
# root's alone, users read copies kept in step, and a user's locks on a copy
# hold nothing of anyone else's work.
tw_test(NAME daemon_db_lock_e2e_test SOURCES daemon_db_lock_e2e_test.cpp
  DEPS tw_stand_in_hubd tw_stand_in_se tw_sqlite)
target_compile_definitions(daemon_db_lock_e2e_test PRIVATE TW_DAEMON_PATH="$<TARGET_FILE:vorlo-tarnwick>"
  TW_STANDIN_SE_PATH="$<TARGET_FILE:tw-standin-se>")
add_dependencies(daemon_db_lock_e2e_test vorlo-tarnwick tw-standin-se)
