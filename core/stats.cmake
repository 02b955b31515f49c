# The statistics collector: per-client scan counts and connection counts,
# reported to hubd once a second.
tw_library(NAME tw_stats
  SOURCES stat_collector.cpp
  DEPS tw_scan tw_session tw_hubd Boost::system)

tw_test(NAME tw_stat_collector_test SOURCES stat_collector_test.cpp DEPS tw_stats)
