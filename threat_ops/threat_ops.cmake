# The threat-handling classes that the quarantine builds on: the threat record,
# the eliminator of malicious processes, the healer and the operation-handler
# registry.
tw_library(NAME tw_threat_ops
  SOURCES threat.cpp eliminator.cpp healer.cpp op_handler.cpp op_handler_registry.cpp
          threat_neutralizer.cpp
  DEPS tw_scan tw_core tw_queues tw_files cf_base tw_dep_boost_filesystem tw_dep_boost_thread tw_dep_boost_system)

tw_test(NAME tw_eliminator_test SOURCES eliminator_test.cpp DEPS tw_threat_ops)
tw_test(NAME tw_threat_test SOURCES threat_test.cpp DEPS tw_threat_ops)
tw_test(NAME tw_op_handler_test SOURCES op_handler_test.cpp DEPS tw_threat_ops)
tw_test(NAME tw_op_handler_registry_test SOURCES op_handler_registry_test.cpp DEPS tw_threat_ops)
tw_test(NAME tw_threat_neutralizer_test SOURCES threat_neutralizer_test.cpp DEPS tw_threat_ops)
tw_test(NAME tw_healer_test SOURCES healer_test.cpp DEPS tw_threat_ops tw_stand_in_se tw_hubd_peer)
