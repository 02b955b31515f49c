# Checked thread contracts (header-only; on in the sanitizer build).
tw_test(NAME cf_thread_check_test SOURCES thread_check_test.cpp DEPS Boost::system Threads::Threads)
