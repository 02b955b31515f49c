# The daemon process with every stand-in peer (hubd, scan engine, vmon) and
# clients on its root socket: the road from a scan to a restored file, flows,
# proxies, vmon's operations and SIGTERM with every kind of connection live.
tw_test(NAME daemon_road_e2e_test SOURCES daemon_road_e2e_test.cpp
  DEPS tw_stand_in_hubd tw_stand_in_se tw_stand_in_vmon tw_dep_sqlite3)
target_compile_definitions(daemon_road_e2e_test PRIVATE TW_DAEMON_PATH="$<TARGET_FILE:vorlo-tarnwick>")
add_dependencies(daemon_road_e2e_test vorlo-tarnwick)
