# The threats service owned by the inventory: the threats engine with its
# delegate, database and store. It sits above the quarantine, into which it moves
# threats.
tw_library(NAME tw_threats
  SOURCES threats_data_base.cpp threats_store.cpp threats_engine.cpp threats_engine_delegate.cpp
          threats_service.cpp threats_processing.cpp threats_connection.cpp user_event_counts.cpp
  DEPS tw_quarantine tw_threat_ops tw_sqlite tw_queues tw_core cf_base tw_dep_sqlite3
       tw_dep_boost_filesystem tw_dep_boost_thread tw_dep_boost_system)

tw_test(NAME tw_threats_data_base_test SOURCES threats_data_base_test.cpp threats_data_base_store_test.cpp
  DEPS tw_threats)
tw_test(NAME tw_threats_engine_test SOURCES threats_engine_test.cpp DEPS tw_threats)
tw_test(NAME tw_threats_connection_test SOURCES threats_connection_test.cpp DEPS tw_threats)
tw_test(NAME tw_threats_user_bounds_test SOURCES threats_user_bounds_test.cpp threats_history_bounds_test.cpp
  user_event_counts_test.cpp DEPS tw_threats)
tw_test(NAME tw_threats_end_to_end_test SOURCES threats_end_to_end_test.cpp
  DEPS tw_threats tw_stand_in_se tw_hubd_peer)
tw_test(NAME tw_threats_engine_delegate_test SOURCES threats_engine_delegate_test.cpp DEPS tw_threats)
tw_test(NAME tw_threats_store_test SOURCES threats_store_test.cpp threats_store_turns_test.cpp DEPS tw_threats)
tw_test(NAME tw_threats_store_crash_test SOURCES threats_store_crash_test.cpp DEPS tw_threats)
tw_bench(NAME tw_threats_data_base_bench SOURCES threats_data_base_bench.cpp DEPS tw_threats tw_test_support)
tw_bench(NAME tw_threats_store_bench SOURCES threats_store_bench.cpp DEPS tw_threats tw_test_support)
