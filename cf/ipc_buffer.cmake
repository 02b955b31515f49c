# The framed link's growable byte buffer.
tw_test(NAME cf_ipc_buffer_test SOURCES ipc_buffer_test.cpp DEPS cf_ipc)
