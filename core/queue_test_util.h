// Helpers for the queue tests: an I/O thread and thread-end notices.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace tw_test {

// An I/O context run by a thread of its own, standing in for the daemon's
// main thread.
class io_thread_t {
public:
    io_thread_t() : guard_(io.get_executor()), thread_([this] { io.run(); }) {}
    ~io_thread_t() {
        guard_.reset();
        io.stop();
        thread_.join();
    }

    // Runs `fn` on the I/O thread and waits until it has run.
    void run(const std::function<void()>& fn) {
        std::promise<void> done;
        boost::asio::post(io, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    std::thread::id id() const { return thread_.get_id(); }

    boost::asio::io_context io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// A future that becomes ready when the calling thread ends. Call it at most
// once per thread.
inline std::future<void> when_this_thread_ends() {
    struct notice_t {
        std::promise<void> promise;
        ~notice_t() { promise.set_value(); }
    };
    thread_local notice_t notice;
    return notice.promise.get_future();
}

// True when `f` becomes ready within a generous bound (a hang guard, not a
// speed check).
template <class F>
bool ready_soon(const F& f) {
    return f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

}  // namespace tw_test
