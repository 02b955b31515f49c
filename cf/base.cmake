# Framework base: error category and exceptions, enum display texts, descriptor
# ownership and the check after an open that must not wait, the process
# log and its sinks, and the limiter of lines users' requests cause.
tw_library(NAME cf_base
  SOURCES exception.cpp enum_text.cpp fd.cpp log.cpp log_sinks.cpp log_limit.cpp
  DEPS tw_dep_boost_system tw_dep_boost_date_time tw_dep_boost_filesystem Threads::Threads)
tw_test(NAME cf_exception_test SOURCES exception_test.cpp DEPS cf_base tw_dep_boost_filesystem)
tw_test(NAME cf_enum_text_test SOURCES enum_text_test.cpp DEPS cf_base)
tw_test(NAME cf_log_test SOURCES log_test.cpp DEPS cf_base)
tw_test(NAME cf_log_sinks_test SOURCES log_sinks_test.cpp DEPS cf_base)
tw_test(NAME cf_log_limit_test SOURCES log_limit_test.cpp DEPS cf_base)
tw_bench(NAME cf_log_bench SOURCES log_bench.cpp DEPS cf_base)
