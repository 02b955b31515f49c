# Services of the quarantine owned by the inventory: the quarantine front, and
# the quarantine engine with its delegate, its thread and the index database;
# below them the on-disk layer (directories, entry files, canonical paths,
# placement). The quarantine builds on the threat-handling classes below it
# (threat record, handlers, healer), never on the threats service above it.
tw_library(NAME tw_quarantine
  SOURCES quarantine_store.cpp quarantine_data_base.cpp quarantine_index.cpp quarantine_engine.cpp quarantine_engine_delegate.cpp
          quarantine_thread.cpp quarantine_discovery.cpp quarantine_actor.cpp quarantine_connection.cpp
          entry_authority.cpp held_qdir.cpp qdir_look.cpp entry_files.cpp canonical.cpp qdir.cpp placement.cpp qdir_lock.cpp steps.cpp quarantine_dir.cpp
          qentry_op.cpp
  DEPS tw_threat_ops tw_scan tw_sqlite tw_queues tw_core tw_files cf_fdio cf_base tw_dep_sqlite3
       tw_dep_boost_filesystem tw_dep_boost_thread tw_dep_boost_system)

tw_test(NAME tw_quarantine_store_thread_test SOURCES quarantine_store_thread_test.cpp DEPS tw_quarantine)
tw_test(NAME tw_quarantine_delete_test SOURCES quarantine_delete_test.cpp DEPS tw_quarantine)
tw_test(NAME tw_quarantine_race_test SOURCES quarantine_race_test.cpp DEPS tw_quarantine)
tw_test(NAME tw_quarantine_store_crash_test SOURCES quarantine_store_crash_test.cpp DEPS tw_quarantine)
tw_test(NAME tw_quarantine_user_rights_test SOURCES quarantine_user_rights_test.cpp DEPS tw_quarantine)
tw_test(NAME tw_qdir_lock_test SOURCES qdir_lock_test.cpp DEPS tw_quarantine)
tw_test(NAME tw_quarantine_data_base_test SOURCES quarantine_data_base_test.cpp DEPS tw_quarantine)
tw_test(NAME tw_quarantine_index_test SOURCES quarantine_index_test.cpp DEPS tw_quarantine)
tw_bench(NAME tw_quarantine_index_bench SOURCES quarantine_index_bench.cpp DEPS tw_quarantine tw_test_support)
tw_test(NAME tw_quarantine_engine_test SOURCES quarantine_engine_test.cpp DEPS tw_quarantine tw_test_support tw_hubd_peer)

# The tests that look up home directories read controlled accounts through
# nss_wrapper, preloaded into those programs only (they skip without it).
find_library(TW_NSS_WRAPPER_LIBRARY nss_wrapper)
set(_tw_accounts_properties)
if(TW_NSS_WRAPPER_LIBRARY)
  list(APPEND _tw_accounts_properties ENVIRONMENT "LD_PRELOAD=${TW_NSS_WRAPPER_LIBRARY}")
  if(TW_SANITIZE)
    # The preloaded library comes before the sanitizer runtime.
    list(APPEND _tw_accounts_properties ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=set:verify_asan_link_order=0")
  endif()
  if(TW_TSAN)
    # nss_wrapper comes uninstrumented; its fork handlers unlock in the child
    # what the parent's handler locked, which the checker takes for a misuse
    # of our locks. Its reports about its own locks are left out here.
    list(APPEND _tw_accounts_properties ENVIRONMENT_MODIFICATION
         "TSAN_OPTIONS=set:report_mutex_bugs=0:suppressions=${CMAKE_CURRENT_LIST_DIR}/nss_wrapper.tsan.supp")
  endif()
endif()

tw_test(NAME tw_entry_files_test SOURCES entry_files_test.cpp DEPS tw_quarantine)
tw_test(NAME tw_entry_authority_test SOURCES entry_authority_test.cpp DEPS tw_quarantine)
tw_test(NAME tw_held_qdir_test SOURCES held_qdir_test.cpp DEPS tw_quarantine)
tw_test(NAME tw_canonical_test SOURCES canonical_test.cpp DEPS tw_quarantine)
tw_test(NAME tw_qdir_test SOURCES qdir_test.cpp DEPS tw_quarantine PROPERTIES ${_tw_accounts_properties})
tw_test(NAME tw_placement_test SOURCES placement_test.cpp DEPS tw_quarantine PROPERTIES ${_tw_accounts_properties})
tw_test(NAME tw_quarantine_store_test SOURCES quarantine_store_test.cpp DEPS tw_quarantine
        PROPERTIES ${_tw_accounts_properties})

tw_test(NAME tw_quarantine_dir_test SOURCES quarantine_dir_test.cpp DEPS tw_quarantine)
tw_test(NAME tw_quarantine_restore_test SOURCES quarantine_restore_test.cpp DEPS tw_quarantine)
tw_test(NAME tw_quarantine_cure_test SOURCES quarantine_cure_test.cpp DEPS tw_quarantine tw_stand_in_se tw_hubd_peer)
tw_test(NAME tw_quarantine_dir_crash_test SOURCES quarantine_dir_crash_test.cpp DEPS tw_quarantine)

tw_test(NAME tw_quarantine_connection_test SOURCES quarantine_connection_test.cpp DEPS tw_quarantine tw_test_support)
tw_test(NAME tw_quarantine_actor_test SOURCES quarantine_actor_test.cpp DEPS tw_quarantine tw_test_support)
# The connection tests again in a shuffled order, a few rounds (gtest prints
# the seed), through tw-hermetic like every test program: no order of them may
# hang or fail. TW_QUARANTINE_REPEAT lengthens the run, TW_QUARANTINE_SEED
# replays an order.
add_test(NAME tw_quarantine_connection_shuffled
  COMMAND sh -c "exec ${PROJECT_BINARY_DIR}/tw-hermetic --keep ${PROJECT_SOURCE_DIR} --keep ${PROJECT_BINARY_DIR} \"$0\" --gtest_shuffle --gtest_repeat=\${TW_QUARANTINE_REPEAT:-3} \${TW_QUARANTINE_SEED:+--gtest_random_seed=\$TW_QUARANTINE_SEED}"
          $<TARGET_FILE:tw_quarantine_connection_test>)
set_tests_properties(tw_quarantine_connection_shuffled PROPERTIES TIMEOUT 600)
tw_test(NAME tw_quarantine_cure_road_test SOURCES quarantine_cure_road_test.cpp
        DEPS tw_quarantine tw_test_support tw_stand_in_se tw_hubd_peer)
# Swaps of a user's quarantine directory, its parent and its entries' names at
# every named step of each operation (needs root; skips otherwise).
tw_test(NAME tw_quarantine_swap_test SOURCES quarantine_swap_test.cpp
        DEPS tw_quarantine tw_test_support tw_stand_in_se tw_hubd_peer)
