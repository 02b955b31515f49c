# The daemon: the construction of every service (the one place that names
# them all) and the program. Its version text has four fields: major, minor
# and patch of the project, then a build stamp.
set(TW_BUILD_STAMP "0" CACHE STRING "Build stamp: the fourth field of the program's version text")
set(TW_VERSION_TEXT "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${TW_BUILD_STAMP}")

tw_library(NAME tw_daemon
  SOURCES daemon_services.cpp
  DEPS tw_core tw_session tw_threats tw_quarantine tw_threat_ops tw_scan tw_files)

tw_program(NAME vorlo-tarnwick OUTPUT_NAME vorlo-tarnwick
  SOURCES main.cpp
  DEPS tw_daemon cf_app cf_base)
target_compile_definitions(vorlo-tarnwick PRIVATE TW_VERSION_TEXT="${TW_VERSION_TEXT}")

# Runs the real binary: command line, exit statuses, output streams.
tw_test(NAME vorlo_tarnwick_main_test SOURCES main_test.cpp DEPS cf_app)
target_compile_definitions(vorlo_tarnwick_main_test PRIVATE
  TW_DAEMON_PATH="$<TARGET_FILE:vorlo-tarnwick>"
  TW_VERSION_TEXT="${TW_VERSION_TEXT}")
add_dependencies(vorlo_tarnwick_main_test vorlo-tarnwick)
