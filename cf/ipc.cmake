# Framed link over local stream sockets: the frame header codec, length-prefixed
# frames, batched writes.
tw_library(NAME cf_ipc
  SOURCES ipc_buffer.cpp ipc_link.cpp wire_budget.cpp
  DEPS cf_base tw_dep_boost_system tw_dep_crypto Threads::Threads)

tw_test(NAME cf_ipc_test SOURCES ipc_frame_test.cpp ipc_link_test.cpp DEPS cf_ipc)
tw_test(NAME cf_wire_budget_test SOURCES wire_budget_test.cpp DEPS cf_ipc)
tw_bench(NAME cf_ipc_bench SOURCES ipc_link_bench.cpp DEPS cf_ipc)
# A link's messages served by tag from a table of rows (header only).
tw_test(NAME cf_dispatch_table_test SOURCES dispatch_table_test.cpp DEPS cf_base)
