# Services of the scanning pipeline owned by the inventory: the file lock
# registry with the per-owner lock sets, the engine's ledger of requests per
# uid, the result cache, the hash worker, the nimbusd and gridd managers with
# their links and the scan registry; the severities and log texts of scan
# reports that they share; what their owners
# make: the scan-engine connector, the hash and scan queues and the timed
# queue; the one verdict pipeline and its owners (the file scanner of client
# scans, flows, proxies); the path filter, walks, path producer and boot
# scanner of client scans; the scan nexus that turns the registry's events
# into scan information records for one subscriber.
tw_library(NAME tw_scan
  SOURCES lock_registry.cpp engine_slots.cpp report_text.cpp cache.cpp hash.cpp hash_worker.cpp hash_queue.cpp
          nimbusd.cpp nimbusd_tie.cpp gridd.cpp gridd_file.cpp scan.cpp timed_queue.cpp se_connector.cpp peer_connect.cpp
          scan_log.cpp path_filter.cpp traverse.cpp path_producer.cpp boot_scanner.cpp file_scanner.cpp
          scan_nexus.cpp flow.cpp flow_action.cpp proxy_cmds.cpp scan_task.cpp verdict_pipeline.cpp
  DEPS tw_core tw_files cf_ipc cf_scanset cf_base tw_dep_boost_thread tw_dep_boost_system tw_dep_boost_filesystem tw_dep_crypto)

tw_test(NAME tw_lock_registry_test SOURCES lock_registry_test.cpp DEPS tw_scan)
tw_test(NAME tw_lock_set_test SOURCES lock_set_test.cpp DEPS tw_scan)
tw_test(NAME tw_engine_slots_test SOURCES engine_slots_test.cpp DEPS tw_scan)
tw_test(NAME tw_report_text_test SOURCES report_text_test.cpp DEPS tw_scan)
tw_test(NAME tw_scan_log_test SOURCES scan_log_test.cpp DEPS tw_scan)
tw_test(NAME tw_cache_test SOURCES cache_test.cpp DEPS tw_scan)
tw_test(NAME tw_hash_test SOURCES hash_test.cpp DEPS tw_scan)
tw_test(NAME tw_hash_queue_test SOURCES hash_queue_test.cpp DEPS tw_scan)
tw_test(NAME tw_scan_queue_test SOURCES scan_queue_test.cpp timed_queue_test.cpp DEPS tw_scan tw_hubd_peer)
tw_test(NAME tw_scan_services_test SOURCES services_test.cpp DEPS tw_scan)
tw_test(NAME tw_path_filter_test SOURCES path_filter_test.cpp DEPS tw_scan)
tw_test(NAME tw_traverse_test SOURCES traverse_test.cpp traverse_meter_test.cpp DEPS tw_scan)
tw_test(NAME tw_path_producer_test SOURCES path_producer_test.cpp DEPS tw_scan)
# Replaces the allocator and a file-status call: a program of its own.
tw_test(NAME tw_path_counter_oom_test SOURCES path_counter_oom_test.cpp DEPS tw_scan ${CMAKE_DL_LIBS})
tw_test(NAME tw_se_connector_test SOURCES se_connector_test.cpp DEPS tw_scan tw_stand_in_se)
tw_test(NAME tw_se_attach_test SOURCES se_attach_test.cpp DEPS tw_scan tw_stand_in_se tw_hubd_peer)
tw_test(NAME tw_boot_scanner_test SOURCES boot_scanner_test.cpp DEPS tw_scan tw_stand_in_se)
# The pipeline under each owner's policy, through a probe owner.
tw_test(NAME tw_verdict_pipeline_test SOURCES verdict_pipeline_test.cpp
  DEPS tw_scan tw_stand_in_se tw_stand_in_nimbusd tw_hubd_peer)
tw_test(NAME tw_file_scanner_test SOURCES file_scanner_test.cpp DEPS tw_scan tw_stand_in_se tw_stand_in_nimbusd tw_hubd_peer)
tw_test(NAME tw_nimbusd_tie_test SOURCES nimbusd_tie_test.cpp DEPS tw_scan tw_stand_in_nimbusd)
tw_test(NAME tw_nimbusd_test SOURCES nimbusd_test.cpp DEPS tw_scan tw_stand_in_nimbusd tw_hubd_peer)
tw_test(NAME tw_gridd_test SOURCES gridd_test.cpp DEPS tw_scan tw_hubd_peer)
tw_test(NAME tw_flow_test SOURCES flow_test.cpp flow_action_test.cpp DEPS tw_scan tw_stand_in_se tw_stand_in_nimbusd tw_hubd_peer)
tw_test(NAME tw_proxy_cmds_test SOURCES proxy_cmds_test.cpp
  DEPS tw_scan tw_stand_in_se tw_stand_in_nimbusd tw_hubd_peer)
tw_test(NAME tw_proxy_verdicts_test SOURCES proxy_verdicts_test.cpp
  DEPS tw_scan tw_stand_in_se tw_stand_in_nimbusd tw_hubd_peer)
tw_test(NAME tw_scan_nexus_test SOURCES scan_nexus_test.cpp DEPS tw_scan)
tw_test(NAME tw_scan_task_test SOURCES scan_task_test.cpp DEPS tw_scan tw_stand_in_se tw_stand_in_nimbusd tw_hubd_peer)

tw_bench(NAME tw_cache_bench SOURCES cache_bench.cpp DEPS tw_scan)
# A walk's cost per file on a wide tree and on one far deeper than it holds open.
tw_bench(NAME tw_traverse_bench SOURCES traverse_bench.cpp DEPS tw_scan tw_test_support)
# The time from a flow's add to its answer, cached and through the stand-in engine.
tw_bench(NAME tw_flow_bench SOURCES flow_bench.cpp DEPS tw_scan tw_stand_in_se tw_hubd_peer tw_test_support)

# tw-hash FILE...: the SHA-1 and SHA-256 of each file, as the daemon computes them.
tw_program(NAME tw-hash OUTPUT_NAME tw-hash SOURCES hash_main.cpp DEPS tw_scan)
target_compile_definitions(tw_hash_test PRIVATE TW_HASH_PATH="$<TARGET_FILE:tw-hash>")
add_dependencies(tw_hash_test tw-hash)
# The hashing speed against openssl and coreutils on a page-cached 1 GiB file
# (a program of its own: it runs the tools and prints ratios and goals).
if(TW_BENCHMARKS)
  tw_program(NAME tw_hash_bench OUTPUT_NAME tw_hash_bench SOURCES hash_bench.cpp DEPS tw_scan)
  # A scan task's files per second through the whole pipeline against the
  # stand-in engine, with `find` over the same tree as baseline.
  tw_program(NAME tw_pipeline_bench OUTPUT_NAME tw_pipeline_bench SOURCES pipeline_bench.cpp
    DEPS tw_scan tw_hubd_peer tw_test_support)
  add_dependencies(tw_pipeline_bench tw-standin-se)
endif()
