# File utilities: file key and record, open helpers, the file-flag manager,
# move and delete helpers, user access, the partition-table reader, the
# platform layer and its hooks.
tw_library(NAME tw_files
  SOURCES platform.cpp platform_hooks.cpp file.cpp attribute_manager.cpp file_ops.cpp
          user_access.cpp partition_table.cpp quarantine_name.cpp path_walk.cpp staging_dir.cpp held_file.cpp
          turn_worker.cpp credentials.cpp user_fs.cpp
  DEPS cf_fdio cf_app cf_base tw_dep_boost_filesystem tw_dep_boost_thread tw_dep_boost_system Threads::Threads)


tw_test(NAME tw_platform_test SOURCES platform_test.cpp DEPS tw_files)
tw_test(NAME tw_file_test SOURCES file_test.cpp DEPS tw_files)
tw_test(NAME tw_attribute_manager_test SOURCES attribute_manager_test.cpp DEPS tw_files)
tw_test(NAME tw_file_ops_test SOURCES file_ops_test.cpp DEPS tw_files)
tw_test(NAME tw_user_access_test SOURCES user_access_test.cpp DEPS tw_files)
tw_test(NAME tw_credentials_test SOURCES credentials_test.cpp user_fs_test.cpp DEPS tw_core tw_files)
tw_test(NAME tw_quarantine_name_test SOURCES quarantine_name_test.cpp DEPS tw_files)
tw_test(NAME tw_partition_table_test SOURCES partition_table_test.cpp DEPS tw_files)
tw_test(NAME tw_path_walk_test SOURCES path_walk_test.cpp DEPS tw_files)
tw_test(NAME tw_staging_dir_test SOURCES staging_dir_test.cpp DEPS tw_files)
tw_test(NAME tw_turn_worker_test SOURCES turn_worker_test.cpp DEPS tw_files)
tw_test(NAME tw_turns_test SOURCES turns_test.cpp DEPS tw_files)
