# ScanSet path tree and the scan-error table.
tw_library(NAME cf_scanset
  SOURCES scan_set.cpp scan_error.cpp
  DEPS cf_base tw_dep_boost_filesystem tw_dep_boost_system)

tw_test(NAME cf_scanset_test SOURCES scan_set_test.cpp scan_error_test.cpp DEPS cf_scanset)
