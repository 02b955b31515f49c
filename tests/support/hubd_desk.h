// hubd's side of the daemon's link on a thread of its own, for tests and
// benches whose clients run on other threads meanwhile: the daemon's
// requests are answered as `answers` say (stand_in_hubd_t::answer), token
// checks after `token_delay` (as a busy hubd would), everything else at once.
// The desk keeps how many token checks were waiting at most, the largest
// token asked about and the checks seen, the client count of the latest
// statistics, how many statistics came and the scan entries of them all, and
// what failed on its thread.
//
// The stand-in belongs to the desk from construction until `stop` (or its
// destruction); the counters may be read from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <utility>

#include "tests/support/stand_in_hubd.h"

namespace tw_test {

class hubd_desk_t {
public:
    hubd_desk_t(stand_in_hubd_t& hubd, stand_in_hubd_t::answers_t answers,
                std::chrono::milliseconds token_delay = std::chrono::milliseconds{0})
        : token_delay(token_delay), hubd_(hubd), answers_(std::move(answers)), thread_([this] { run(); }) {}
    ~hubd_desk_t() { stop(); }
    hubd_desk_t(const hubd_desk_t&) = delete;
    hubd_desk_t& operator=(const hubd_desk_t&) = delete;

    // Ends the thread; the stand-in belongs to the caller again.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // May be changed while the desk runs; applies to checks that come later.
    std::atomic<std::chrono::milliseconds> token_delay;

    std::size_t most_waiting() const { return most_waiting_; }
    std::size_t largest_token() const { return largest_token_; }
    std::size_t checks() const { return checks_; }
    // The client count of the latest statistics (open at its period's end).
    std::optional<std::int64_t> clients() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return clients_;
    }
    // The statistics received so far.
    int reports() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    // The scan entries of every statistics report received so far, in order.
    std::vector<vx::TarnwickScanStat> scan_stats() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return scan_stats_;
    }
    // What ended the desk's thread early; "" when nothing did.
    std::string failure() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }

private:
    using Out = vx::Tarnwick2HubdMessage;

    void run() {
        using namespace std::chrono_literals;
        std::deque<std::pair<std::chrono::steady_clock::time_point, Out>> waiting;
        try {
            while (!stop_ && !hubd_.peer_closed()) {
                if (auto m = hubd_.read(waiting.empty() ? 20ms : 1ms)) {
                    if (m->tag() == Out::CHECK_TOKEN_REQUEST) {
                        ++checks_;
                        largest_token_ = std::max<std::size_t>(largest_token_, m->token().size());
                        waiting.emplace_back(std::chrono::steady_clock::now() + token_delay.load(), *m);
                        most_waiting_ = std::max(most_waiting_.load(), waiting.size());
                    } else if (m->tag() == Out::MY_STAT_NOTIFICATION && m->has_stat()) {
                        const vx::TarnwickClientStat& c = m->stat().clients();
                        std::lock_guard<std::mutex> lock(mutex_);
                        clients_ = static_cast<std::int64_t>(c.base() + c.in()) - static_cast<std::int64_t>(c.out());
                        ++reports_;
                        scan_stats_.insert(scan_stats_.end(), m->stat().scan().begin(), m->stat().scan().end());
                    } else {
                        hubd_.answer(*m, answers_);
                    }
                }
                while (!waiting.empty() && waiting.front().first <= std::chrono::steady_clock::now()) {
                    hubd_.answer(waiting.front().second, answers_);
                    waiting.pop_front();
                }
            }
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(mutex_);
            failure_ = e.what();
        }
    }

    stand_in_hubd_t& hubd_;
    const stand_in_hubd_t::answers_t answers_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> most_waiting_{0}, largest_token_{0}, checks_{0};
    mutable std::mutex mutex_;  // guards the four below
    std::optional<std::int64_t> clients_;
    int reports_ = 0;
    std::vector<vx::TarnwickScanStat> scan_stats_;
    std::string failure_;
    std::thread thread_;  // last: starts once the members above exist
};

}  // namespace tw_test
