# Services of the quarantine owned by the inventory: the quarantine front, and
# the quarantine engine with its delegate, its thread and the index database;
# below them the on-disk layer (directories, entry files, canonical paths,
# placement). The quarantine builds on the threat-handling classes below it
# (threat record, handlers, healer), never on the threats service above it.
tw_library(NAME tw_quarantine
  SOURCES quarantine.cpp quarantine_data_base.cpp quarantine_engine.cpp quarantine_engine_delegate.cpp
          entry_files.cpp canonical.cpp
  DEPS tw_threats_base tw_scan tw_sqlite tw_queues tw_core tw_files cf_fdio cf_base SQLite::SQLite3
       Boost::filesystem Boost::thread Boost::system)

tw_test(NAME tw_quarantine_test SOURCES quarantine_test.cpp DEPS tw_quarantine)
tw_test(NAME tw_quarantine_data_base_test SOURCES quarantine_data_base_test.cpp DEPS tw_quarantine)
tw_test(NAME tw_quarantine_engine_test SOURCES quarantine_engine_test.cpp DEPS tw_quarantine)

tw_test(NAME tw_entry_files_test SOURCES entry_files_test.cpp DEPS tw_quarantine)
tw_test(NAME tw_canonical_test SOURCES canonical_test.cpp DEPS tw_quarantine)
