# Task queue, batch queue, lock table and waits on peers.
tw_library(NAME tw_queues
  SOURCES task_queue.cpp batch_queue.cpp lock_table.cpp
  DEPS tw_files cf_app cf_base tw_dep_boost_thread tw_dep_boost_chrono tw_dep_boost_system)

tw_test(NAME tw_task_queue_test SOURCES task_queue_test.cpp DEPS tw_queues)
tw_test(NAME tw_batch_queue_test SOURCES batch_queue_test.cpp DEPS tw_queues)
tw_test(NAME tw_lock_table_test SOURCES lock_table_test.cpp DEPS tw_queues)
tw_test(NAME tw_peer_wait_test SOURCES peer_wait_test.cpp DEPS tw_queues)

tw_bench(NAME tw_task_queue_bench SOURCES task_queue_bench.cpp DEPS tw_queues)
