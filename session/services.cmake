# The socket server and the connection-count signals of the session layer.
tw_library(NAME tw_session
  SOURCES count_signals.cpp
  DEPS tw_hubd cf_base Boost::system)
