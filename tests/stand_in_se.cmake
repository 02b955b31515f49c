# The stand-in scan engine: answers the daemon's scan-engine requests over a
# local stream socket, in-process on its own thread or as a program.
tw_library(NAME tw_stand_in_se
  SOURCES support/stand_in_se.cpp
  DEPS cf_ipc Threads::Threads)
