# Application shell (standalone command line, exit, terminate and protobuf log
# handlers, version parsing) and the executable's own description.
tw_library(NAME cf_app
  SOURCES app.cpp exe_info.cpp
  DEPS cf_base tw_dep_boost_program_options tw_dep_boost_filesystem tw_dep_boost_system tw_dep_crypto)

tw_test(NAME cf_app_test SOURCES app_test.cpp DEPS cf_app)
tw_test(NAME cf_exe_info_test SOURCES exe_info_test.cpp DEPS cf_app)
