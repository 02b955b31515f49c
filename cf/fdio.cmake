# Descriptor input/output: whole-buffer reads and writes, whole-file helpers,
# file stamps.
tw_library(NAME cf_fdio
  SOURCES fd_io.cpp
  DEPS cf_base tw_dep_boost_filesystem tw_dep_boost_system)

tw_test(NAME cf_fdio_test SOURCES fd_io_test.cpp DEPS cf_fdio Threads::Threads)
