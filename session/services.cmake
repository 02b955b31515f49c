# The socket server of the session layer.
tw_library(NAME tw_session
  SOURCES server.cpp socket_dir.cpp
  DEPS tw_core tw_files cf_ipc cf_base Boost::filesystem Boost::system)

tw_test(NAME tw_server_test SOURCES server_test.cpp DEPS tw_session)
tw_test(NAME tw_socket_dir_test SOURCES socket_dir_test.cpp DEPS tw_session)
