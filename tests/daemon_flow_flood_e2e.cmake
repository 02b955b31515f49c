# The daemon process with its stand-in peers and the cloud on, one client's
# flow flooding one pending file with asks while other clients are served.
tw_test(NAME daemon_flow_flood_e2e_test SOURCES daemon_flow_flood_e2e_test.cpp
  DEPS tw_stand_in_hubd tw_stand_in_se tw_stand_in_vmon tw_stand_in_nimbusd tw_dep_sqlite3)
target_compile_definitions(daemon_flow_flood_e2e_test PRIVATE TW_DAEMON_PATH="$<TARGET_FILE:vorlo-tarnwick>")
add_dependencies(daemon_flow_flood_e2e_test vorlo-tarnwick)
