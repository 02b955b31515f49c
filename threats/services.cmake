# Services of threat handling owned by the inventory: the eliminator, the
# healer, the operation-handler registry, and the threats engine with its
# delegate and database.
tw_library(NAME tw_threats
  SOURCES eliminator.cpp healer.cpp op_handler_registry.cpp threats_data_base.cpp threats_engine.cpp
          threats_engine_delegate.cpp
  DEPS tw_sqlite tw_queues tw_files tw_hubd cf_base SQLite::SQLite3 Boost::filesystem Boost::thread Boost::system)

tw_test(NAME tw_eliminator_test SOURCES eliminator_test.cpp DEPS tw_threats)
tw_test(NAME tw_threats_data_base_test SOURCES threats_data_base_test.cpp DEPS tw_threats)
tw_test(NAME tw_threats_engine_test SOURCES threats_engine_test.cpp DEPS tw_threats)
