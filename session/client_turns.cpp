#include "session/internal/client_turns.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "cf/thread_check.h"

class tw_client_turns_t::uid_turn_t : public cf_ipc_turn_t {
public:
    uid_turn_t(std::weak_ptr<tw_client_turns_t> turns, boost::asio::io_context& io, std::uint32_t uid)
        : turns_(std::move(turns)), io_(io), uid_(uid) {}

    void queue(std::function<void()> step) override {
        if (const auto turns = turns_.lock())
            turns->queue(uid_, std::move(step));
        else
            boost::asio::post(io_, std::move(step));
    }

private:
    const std::weak_ptr<tw_client_turns_t> turns_;
    boost::asio::io_context& io_;
    const std::uint32_t uid_;
};

std::shared_ptr<cf_ipc_turn_t> tw_client_turns_t::turn_of(std::uint32_t uid) {
    CF_ASSERT_IO_THREAD(io_);
    return std::make_shared<uid_turn_t>(weak_from_this(), io_, uid);
}

void tw_client_turns_t::queue(std::uint32_t uid, std::function<void()> step) {
    CF_ASSERT_IO_THREAD(io_);
    steps_.push(uid, std::move(step));
    post_next();
}

void tw_client_turns_t::post_next() {
    if (posted_ || steps_.empty()) return;
    posted_ = true;
    // Held weakly: the server's end lets go of the steps still queued.
    boost::asio::post(io_, [weak = weak_from_this()] {
        if (const auto turns = weak.lock()) turns->run_next();
    });
}

void tw_client_turns_t::run_next() {
    CF_ASSERT_IO_THREAD(io_);
    posted_ = false;
    auto taken = steps_.take();
    if (!taken) return;
    // The next step is posted before this one runs: a step that throws
    // (a handler's failure leaving the loop) does not stop the turns.
    post_next();
    taken->item();
}
