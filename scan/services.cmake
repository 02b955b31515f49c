# Services of the scanning pipeline owned by the inventory: the file lock
# registry with the per-owner lock sets, the result cache, the hash worker, the
# nimbusd and gridd managers with their links and the scan registry; the
# severities and log texts of scan reports that they share; and the
# scan-engine connector their owners make.
tw_library(NAME tw_scan
  SOURCES lock_registry.cpp report_text.cpp cache.cpp hash_worker.cpp nimbusd.cpp nimbusd_tie.cpp gridd.cpp
          gridd_file.cpp scan.cpp se_connector.cpp peer_connect.cpp scan_log.cpp
  DEPS tw_core tw_files cf_ipc cf_base Boost::thread Boost::system Boost::filesystem)

tw_test(NAME tw_lock_registry_test SOURCES lock_registry_test.cpp DEPS tw_scan)
tw_test(NAME tw_lock_set_test SOURCES lock_set_test.cpp DEPS tw_scan)
tw_test(NAME tw_report_text_test SOURCES report_text_test.cpp DEPS tw_scan)
tw_test(NAME tw_scan_log_test SOURCES scan_log_test.cpp DEPS tw_scan)
tw_test(NAME tw_cache_test SOURCES cache_test.cpp DEPS tw_scan)
tw_test(NAME tw_scan_services_test SOURCES services_test.cpp DEPS tw_scan)
tw_test(NAME tw_se_connector_test SOURCES se_connector_test.cpp DEPS tw_scan tw_stand_in_se)
tw_test(NAME tw_nimbusd_tie_test SOURCES nimbusd_tie_test.cpp DEPS tw_scan tw_stand_in_nimbusd)
tw_test(NAME tw_nimbusd_test SOURCES nimbusd_test.cpp DEPS tw_scan tw_stand_in_nimbusd tw_hubd_peer)
tw_test(NAME tw_gridd_test SOURCES gridd_test.cpp DEPS tw_scan tw_hubd_peer)

tw_bench(NAME tw_cache_bench SOURCES cache_bench.cpp DEPS tw_scan)
