# The session layer: the socket server, the client session and its channels
# (scans, threats, quarantine, flow, proxy, operation handlers), the vmon link.
tw_library(NAME tw_session
  SOURCES server.cpp socket_dir.cpp client_limits.cpp list_dir.cpp client_scan.cpp scan_cmds.cpp
    scan_channel.cpp threats_channel.cpp quarantine_channel.cpp flow_channel.cpp proxy_channel.cpp handlers_channel.cpp
    client_channel_set.cpp client_dispatch.cpp client_tie.cpp client_turns.cpp request_charges.cpp
    vmon_tie.cpp
  DEPS tw_threats tw_scan tw_core tw_files cf_ipc cf_base tw_dep_boost_filesystem tw_dep_boost_system)

tw_test(NAME tw_server_test SOURCES server_test.cpp DEPS tw_session)
if(TW_SANITIZE)
  # While these tests hold every descriptor of the process, the checker of
  # dynamic types cannot open the pipe it reads an object through and takes
  # the tests' own first copy of a shared pointer for a call on a wrong type.
  # The server's code keeps the check; AddressSanitizer still watches both.
  target_compile_options(tw_server_test PRIVATE -fno-sanitize=vptr)
endif()
tw_test(NAME tw_client_limits_test SOURCES client_limits_test.cpp DEPS tw_session)
tw_test(NAME tw_socket_dir_test SOURCES socket_dir_test.cpp DEPS tw_session)
tw_test(NAME tw_list_dir_test SOURCES list_dir_test.cpp DEPS tw_session)
# Swaps at the engine's open, for every pipeline that hands files to it.
tw_test(NAME tw_engine_swap_test SOURCES engine_swap_test.cpp DEPS tw_session tw_stand_in_se tw_hubd_peer)
tw_test(NAME tw_client_scan_test SOURCES client_scan_test.cpp DEPS tw_session tw_stand_in_se tw_hubd_peer)
tw_test(NAME tw_scan_cmds_test SOURCES scan_cmds_test.cpp DEPS tw_session tw_stand_in_se tw_hubd_peer)
tw_test(NAME tw_client_tie_test SOURCES client_tie_test.cpp DEPS tw_session tw_stand_in_se tw_hubd_peer)
tw_test(NAME tw_scan_channel_test SOURCES scan_channel_test.cpp DEPS tw_session tw_stand_in_se tw_hubd_peer)
tw_test(NAME tw_threats_channel_test SOURCES threats_channel_test.cpp DEPS tw_session tw_stand_in_se tw_hubd_peer)
tw_test(NAME tw_quarantine_channel_test SOURCES quarantine_channel_test.cpp DEPS tw_session tw_stand_in_se tw_hubd_peer)
tw_test(NAME tw_flow_channel_test SOURCES flow_channel_test.cpp DEPS tw_session tw_stand_in_se tw_hubd_peer)
tw_test(NAME tw_proxy_channel_test SOURCES proxy_channel_test.cpp DEPS tw_session tw_stand_in_se tw_hubd_peer)
tw_test(NAME tw_handlers_channel_test SOURCES handlers_channel_test.cpp DEPS tw_session tw_stand_in_se tw_hubd_peer)
tw_test(NAME tw_client_turns_test SOURCES client_turns_test.cpp DEPS tw_session tw_stand_in_se tw_hubd_peer)
tw_test(NAME tw_client_budget_test SOURCES client_budget_test.cpp DEPS tw_session tw_stand_in_se tw_hubd_peer)
tw_program(NAME tw-proxy-bench OUTPUT_NAME tw-proxy-bench SOURCES proxy_bench.cpp
  DEPS tw_session tw_stand_in_se tw_hubd_peer tw_test_support)
tw_test(NAME tw_client_non_root_test SOURCES client_non_root_test.cpp DEPS tw_session tw_stand_in_se tw_hubd_peer)
tw_test(NAME tw_vmon_tie_test SOURCES vmon_tie_test.cpp DEPS tw_session tw_hubd_peer)
tw_program(NAME tw-budget-bench OUTPUT_NAME tw-budget-bench SOURCES budget_bench.cpp
  DEPS tw_session tw_stand_in_se tw_hubd_peer tw_test_support)
