# Checked thread contracts (header-only; on in the sanitizer build).
tw_test(NAME cf_thread_check_test SOURCES thread_check_test.cpp DEPS tw_dep_boost_system Threads::Threads)
# The liveness token of objects that call out (header-only).
tw_test(NAME cf_liveness_test SOURCES liveness_test.cpp DEPS tw_dep_boost_system)
