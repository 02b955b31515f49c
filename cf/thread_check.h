// Checked thread contracts. A class whose header says "I/O thread only"
// asserts it at the entry of each such operation, and a task queue asserts
// that its worker-only operations run on its worker, so that a wrong-thread
// call fails in tests instead of racing in production.
//
//   CF_ASSERT_IO_THREAD(x)      x: the io_context the class runs on, an
//                               executor of it, or an I/O object on it (a
//                               socket). Holds only inside that context's
//                               run() or poll() on the calling thread: code
//                               that sets up before the loop runs posts into it.
//   CF_ASSERT_WORKER_THREAD(o)  holds only inside a cf_worker_scope_t(o) on
//                               the calling thread; a worker opens that scope
//                               around the jobs it runs for its owner `o`.
//
// The checks exist only when TW_THREAD_CHECKS is defined (the sanitizer
// build); otherwise the macros evaluate nothing and the scope is empty. A
// failed check writes the operation and the thread it needs to standard error
// and aborts: a wrong-thread call is a bug to fix, not a condition to handle.
#pragma once

#ifdef TW_THREAD_CHECKS

#include <cstdio>
#include <cstdlib>

#include <boost/asio/io_context.hpp>

[[noreturn]] inline void cf_thread_check_failed(const char* operation, const char* thread) noexcept {
    std::fprintf(stderr, "Thread check: %s called outside %s\n", operation, thread);
    std::fflush(stderr);
    std::abort();
}

// True inside the loop of the io_context that `io` is, is an executor of, or
// belongs to (an I/O object such as a socket). A polymorphic executor answers
// through the io_context executor it wraps; one that wraps anything else (or
// nothing) never counts as the I/O thread.
template <class Io>
bool cf_running_in_this_thread(Io&& io) noexcept {
    if constexpr (requires { io.running_in_this_thread(); }) {
        return io.running_in_this_thread();
    } else if constexpr (requires { io.get_executor(); }) {
        return cf_running_in_this_thread(io.get_executor());
    } else {
        const auto* executor = io.template target<boost::asio::io_context::executor_type>();
        return executor && executor->running_in_this_thread();
    }
}

// The owner whose jobs the calling thread is running; null on other threads.
inline const void*& cf_current_worker_owner() noexcept {
    thread_local const void* owner = nullptr;
    return owner;
}

class cf_worker_scope_t {
public:
    explicit cf_worker_scope_t(const void* owner) noexcept : previous_(cf_current_worker_owner()) {
        cf_current_worker_owner() = owner;
    }
    ~cf_worker_scope_t() { cf_current_worker_owner() = previous_; }
    cf_worker_scope_t(const cf_worker_scope_t&) = delete;
    cf_worker_scope_t& operator=(const cf_worker_scope_t&) = delete;

private:
    const void* previous_;
};

#define CF_ASSERT_IO_THREAD(io)                                                                  \
    (cf_running_in_this_thread(io) ? void()                                                     \
                                   : cf_thread_check_failed(__PRETTY_FUNCTION__, "the I/O thread"))
#define CF_ASSERT_WORKER_THREAD(owner)                                                           \
    (cf_current_worker_owner() == static_cast<const void*>(owner)                                \
         ? void()                                                                                \
         : cf_thread_check_failed(__PRETTY_FUNCTION__, "its task queue's worker thread"))

#else

class cf_worker_scope_t {
public:
    explicit constexpr cf_worker_scope_t(const void*) noexcept {}
    cf_worker_scope_t(const cf_worker_scope_t&) = delete;
    cf_worker_scope_t& operator=(const cf_worker_scope_t&) = delete;
};

// The argument is named, not evaluated: what a class holds only for its
// checks counts as used in every build.
#define CF_ASSERT_IO_THREAD(io) ((void)sizeof(io))
#define CF_ASSERT_WORKER_THREAD(owner) ((void)sizeof(owner))

#endif
