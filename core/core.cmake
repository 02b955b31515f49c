# The daemon's core: configuration holder, the daemon's error category, the
# inventory (without the services' construction), the hubd link and what
# services ask it through (sibling daemons' paths, clients' tokens), the
# statistics collector with the connection-count signals, the walks over a
# report's errors that it counts by, and the principal of a client's request.
tw_library(NAME tw_core
  SOURCES config.cpp error_category.cpp runtime.cpp inventory.cpp peer_paths.cpp token_checker.cpp hubd_tie.cpp
          stat_collector.cpp count_signals.cpp report_errors.cpp principal.cpp client_budget.cpp
  DEPS tw_files cf_ipc cf_base tw_dep_boost_filesystem tw_dep_boost_system)

tw_test(NAME tw_config_test SOURCES config_test.cpp error_category_test.cpp inventory_test.cpp
  DEPS tw_core cf_app)
tw_test(NAME tw_hubd_tie_test SOURCES hubd_tie_test.cpp DEPS tw_core cf_app)
tw_test(NAME tw_stat_collector_test SOURCES stat_collector_test.cpp DEPS tw_core)
tw_test(NAME tw_report_errors_test SOURCES report_errors_test.cpp DEPS tw_core)
tw_test(NAME tw_principal_test SOURCES principal_test.cpp DEPS tw_core)
tw_test(NAME tw_level_charge_test SOURCES client_budget_test.cpp DEPS tw_core)
