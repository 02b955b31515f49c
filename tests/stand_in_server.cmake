# The listening half that the stand-in peers share.
tw_library(NAME tw_stand_in_server
  SOURCES support/stand_in_server.cpp
  DEPS cf_ipc Threads::Threads)
