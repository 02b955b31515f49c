# The scripted far end of the hubd link, in-process on a socket pair.
tw_library(NAME tw_hubd_peer
  SOURCES support/hubd_peer.cpp
  DEPS cf_ipc Threads::Threads)

tw_test(NAME tw_hubd_peer_test SOURCES support/hubd_peer_test.cpp DEPS tw_hubd_peer tw_core)
