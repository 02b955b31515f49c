# Configuration holder, the daemon's error category, the inventory and the
# hubd link.
tw_library(NAME tw_hubd
  SOURCES config.cpp error_category.cpp inventory.cpp hubd_tie.cpp
  DEPS cf_ipc cf_base tw_stats tw_scan tw_session tw_threats tw_quarantine tw_files Boost::filesystem Boost::system)

tw_test(NAME tw_config_test SOURCES config_test.cpp error_category_test.cpp inventory_test.cpp
  DEPS tw_hubd cf_app)
tw_test(NAME tw_hubd_tie_test SOURCES hubd_tie_test.cpp DEPS tw_hubd cf_app)
