# Task queue, batch queue and lock table; the SQLite connector layer.
tw_library(NAME tw_queues
  SOURCES task_queue.cpp batch_queue.cpp lock_table.cpp
  DEPS cf_base Boost::thread Boost::chrono Boost::system)

tw_test(NAME tw_task_queue_test SOURCES task_queue_test.cpp DEPS tw_queues)
tw_test(NAME tw_batch_queue_test SOURCES batch_queue_test.cpp DEPS tw_queues)
tw_test(NAME tw_lock_table_test SOURCES lock_table_test.cpp DEPS tw_queues)
