# The socket server and the connection-count signals of the session layer.
tw_library(NAME tw_session
  SOURCES count_signals.cpp server.cpp
  DEPS tw_hubd tw_files cf_ipc cf_base Boost::filesystem Boost::system)

tw_test(NAME tw_server_test SOURCES server_test.cpp DEPS tw_session)
