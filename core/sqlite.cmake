# The SQLite connector layer, with the opener that waits for the
# configuration (hence tw_core, which holds the configuration paths).
tw_library(NAME tw_sqlite
  SOURCES sqlite.cpp sqlite_transaction.cpp sqlite_opener.cpp sqlite_private.cpp sqlite_copy.cpp
  DEPS tw_queues tw_core cf_base tw_dep_sqlite3 tw_dep_boost_filesystem tw_dep_boost_thread tw_dep_boost_chrono)

tw_test(NAME tw_sqlite_test SOURCES sqlite_test.cpp DEPS tw_sqlite)
tw_test(NAME tw_sqlite_connector_test SOURCES sqlite_connector_test.cpp DEPS tw_sqlite)
tw_test(NAME tw_sqlite_busy_test SOURCES sqlite_busy_test.cpp DEPS tw_sqlite)
tw_test(NAME tw_sqlite_transaction_test SOURCES sqlite_transaction_test.cpp DEPS tw_sqlite)
tw_test(NAME tw_sqlite_opener_test SOURCES sqlite_opener_test.cpp DEPS tw_sqlite)
tw_test(NAME tw_sqlite_private_test SOURCES sqlite_private_test.cpp DEPS tw_sqlite)
tw_test(NAME tw_sqlite_copy_test SOURCES sqlite_copy_test.cpp DEPS tw_sqlite)
