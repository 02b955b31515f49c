# The real daemon process while another user holds a read lock on the write
# lock byte of the threats database or of the quarantine index: root's work
# goes on and is stored once the lock goes.
tw_test(NAME daemon_db_lock_e2e_test SOURCES daemon_db_lock_e2e_test.cpp
  DEPS tw_stand_in_hubd tw_stand_in_se tw_sqlite)
target_compile_definitions(daemon_db_lock_e2e_test PRIVATE TW_DAEMON_PATH="$<TARGET_FILE:vorlo-tarnwick>"
  TW_STANDIN_SE_PATH="$<TARGET_FILE:tw-standin-se>")
add_dependencies(daemon_db_lock_e2e_test vorlo-tarnwick tw-standin-se)
