// The thread checks on a real I/O context and real threads. They exist only in
// builds with TW_THREAD_CHECKS (the sanitizer build); elsewhere these tests
// are skipped.
#include "cf/thread_check.h"

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "tests/support/io_loop.h"

namespace {

#ifdef TW_THREAD_CHECKS

// An I/O-thread-only service as the daemon's services check it.
struct service_t {
    // Held by reference, so the context must outlive the service.
    boost::asio::io_context& io;
    void operation() { CF_ASSERT_IO_THREAD(io); }
};

// A task queue's worker-only operation.
struct queue_t {
    // The check compares owners by address, so a scope admits this call only when it was built
    // with this same object.
    void worker_operation() { CF_ASSERT_WORKER_THREAD(this); }
};

// Death tests match stderr against a regular expression, so the parentheses of the message are
// escaped.
constexpr const char* off_io_thread = "service_t::operation\\(\\) called outside the I/O thread";
constexpr const char* off_worker = "queue_t::worker_operation\\(\\) called outside its task queue's worker thread";

class thread_check : public ::testing::Test {
protected:
    // The threadsafe style runs each death test in a freshly executed copy of the binary instead
    // of a bare fork, which matters here because some of the dying statements start threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(thread_check, the_io_check_holds_inside_the_loop_for_the_context_its_executors_and_sockets) {
    boost::asio::io_context io;
    service_t service{io};
    boost::asio::local::stream_protocol::socket socket(io);
    // The type-erased executor hides its context's concrete type, so the check has to find the
    // context at run time.
    boost::asio::any_io_executor polymorphic = socket.get_executor();
    // Without this flag the test would pass even if the loop never ran the handler.
    bool ran = false;
    tw_test::in_loop(io, [&] {
        service.operation();
        CF_ASSERT_IO_THREAD(io.get_executor());
        CF_ASSERT_IO_THREAD(socket);
        CF_ASSERT_IO_THREAD(polymorphic);
        ran = true;
    });
    EXPECT_TRUE(ran);
}

TEST_F(thread_check, the_io_check_fires_off_the_loop) {
    struct case_t {
        const char* name;
        // A plain function pointer suffices because each lambda captures nothing and builds its
        // own contexts, inside the process that is to die.
        void (*call)();
    };
    const case_t cases[] = {
        {"on the loop's thread before it runs",
         [] {
             boost::asio::io_context io;
             service_t{io}.operation();
         }},
        {"on another thread while the loop runs",
         [] {
             boost::asio::io_context io;
             // The join keeps the handler, and so the loop, busy while the second thread makes the
             // call.
             boost::asio::post(io, [&] { std::thread([&] { service_t{io}.operation(); }).join(); });
             io.run();
         }},
        {"inside the loop of another context",
         [] {
             boost::asio::io_context io;
             boost::asio::io_context other;
             // Running inside some loop is not enough, it must be the loop of the service's own
             // context.
             boost::asio::post(other, [&] { service_t{io}.operation(); });
             other.run();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.call(), off_io_thread);
    }
}

TEST_F(thread_check, the_worker_check_holds_only_inside_its_owners_scope) {
    queue_t queue;
    queue_t other;
    {
        const cf_worker_scope_t outer(&other);
        {
            const cf_worker_scope_t scope(&queue);
            queue.worker_operation();
        }
        other.worker_operation();  // the inner scope gave the thread back
    }
    // Both scopes have ended, so this thread works for no queue.
    EXPECT_DEATH(queue.worker_operation(), off_worker);
    EXPECT_DEATH(
        {
            const cf_worker_scope_t scope(&other);
            queue.worker_operation();
        },
        off_worker);
    // A scope marks the thread that made it, so a thread started within it is still refused.
    EXPECT_DEATH(
        {
            const cf_worker_scope_t scope(&queue);
            std::thread([&] { queue.worker_operation(); }).join();
        },
        off_worker);
}

#else

TEST(thread_check, checks_are_compiled_out) {
    GTEST_SKIP() << "thread checks exist only in builds with TW_THREAD_CHECKS (the sanitizer build)";
}

#endif

}  // namespace
