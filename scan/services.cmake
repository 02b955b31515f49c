# Services of the scanning pipeline owned by the inventory: the file lock
# registry, the result cache, the hash worker, the nimbusd and gridd managers
# and the scan registry.
tw_library(NAME tw_scan
  SOURCES lock_registry.cpp cache.cpp hash_worker.cpp nimbusd.cpp gridd.cpp scan.cpp
  DEPS tw_core tw_files cf_base Boost::thread Boost::system)

tw_test(NAME tw_lock_registry_test SOURCES lock_registry_test.cpp DEPS tw_scan)
tw_test(NAME tw_cache_test SOURCES cache_test.cpp DEPS tw_scan)
tw_test(NAME tw_scan_services_test SOURCES services_test.cpp DEPS tw_scan)

tw_bench(NAME tw_cache_bench SOURCES cache_bench.cpp DEPS tw_scan)
