# Services of the scanning pipeline owned by the inventory.
tw_library(NAME tw_scan
  SOURCES report_errors.cpp
  DEPS tw_hubd cf_base Boost::system)

tw_test(NAME tw_report_errors_test SOURCES report_errors_test.cpp DEPS tw_scan)
