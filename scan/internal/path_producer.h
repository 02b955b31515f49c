// Feeds the file paths of one client scan to its task. Two threads of its own
// walk the scan's included trees, both with the path filter and with the scan
// user's own credentials, so the kernel decides what it may reach (the plain
// walk, or the symlink traversal when the request follows links):
// - the path counter walks once only to count files, so that progress can
//   show an approximate total early;
// - the path producer walks again and puts every path into a bounded queue,
//   and with them every path the walk could not reach, read or open, with
//   its error, so that the scan reports it as that path's error.
//   Once it has filled the queue to `queue_limit` paths it adds none until
//   the task has drained it to `resume_at`, however the threads are
//   scheduled, so it is not woken for every path taken.
//
// A link-following scan's walks keep sets that grow with the tree (what
// each directory, link target and named file met costs: scan/internal/
// traverse.h). With a budget, both walks publish what they keep, and
// `charge_walks` brings the budget's charge to their sum: each walk posts
// the wake callback once it grew past what was charged by a step, so the
// task charges the growth even while nothing is queued. When the budget
// refuses, both walks stop at their next step; the producer's tells its
// failure (EC_LIMIT_REACHED, for where it stopped), which is queued as every
// failure is, so that the scan reports it. The charge goes back as the walks
// end, and whole with the producer. Without a budget (root's scans) nothing
// is counted and the walks are never stopped for it.
//
// Threads: `pop`, `charge_walks` and `stop` run on the I/O thread
// (asserted), and so does destruction; `pop` never blocks. `counts`,
// `finished` and `queue_size` take the mutex and may be asked from any
// thread. The walk threads start with the daemon's signals blocked and its
// own credentials (tw_start_worker). One mutex guards the states, the counts,
// the wake callback and the queue; the walks' meters are atomic; the filter,
// the flags and the user are fixed before the threads start. The wake
// callback reaches the task only by being posted to the I/O context: after a
// push into an empty queue, when a walk grew past its charge and once when
// the producer has finished; `stop` drops it, so nothing is posted
// afterwards.
//
// Failures: a walk that throws a standard exception (a mask the matcher
// cannot take, say) ends early with an Error line, and its thread still
// reports itself finished, so the scan completes with what was found. Memory
// running out in the counter ends the process with EC_NO_MEMORY. The
// constructor throws when the filter refuses the request's paths or a thread
// cannot be started. Destruction interrupts and joins the producer, then the
// counter; a walk stuck in an uninterruptible call holds it until the call
// returns.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "core/client_budget.h"
#include "core/credentials.h"
#include "scan/internal/traverse.h"
#include "scan/path_filter.h"

namespace tw {
class ScanRequest;
}
class tw_scan_log_t;

// One path the producer queued: a file to scan, with the walk's own look at
// it when the walk handed it on (made with the scan user's credentials,
// core/credentials.h), or one the walk could not reach, read or open
// (`error` set).
struct tw_produced_path_t {
    std::string path;
    boost::system::error_code error;
    std::optional<struct stat> looked;
};

class tw_path_producer_t {
public:
    // The producer waits while this many paths are queued...
    static constexpr std::size_t queue_limit = 256;
    // ...and is woken when taking a path leaves exactly this many.
    static constexpr std::size_t resume_at = 128;

    // Starts the producer thread, then the counter thread. The scan log must
    // outlive this object; `wake` is copied and posted to `io`, never called
    // here. `user`: whose credentials the walks look with (null: root's).
    // `budget`: what a link-following walk keeps is charged to (null: none).
    tw_path_producer_t(boost::asio::io_context& io, const tw_scan_log_t& scan_log, const tw::ScanRequest& request,
                       tw_credentials_ptr user, std::function<void()> wake,
                       std::shared_ptr<tw_client_budget_t> budget = nullptr);
    ~tw_path_producer_t();
    tw_path_producer_t(const tw_path_producer_t&) = delete;
    tw_path_producer_t& operator=(const tw_path_producer_t&) = delete;

    // The next path, or nothing while the queue is empty.
    std::optional<tw_produced_path_t> pop();

    // (traverse done, files to scan): once the producer has finished, (true,
    // the number of paths produced); before, (whether the counter has
    // finished, the larger of its count and the number produced so far).
    std::pair<bool, std::uint64_t> counts() const;

    // The producer has ended (finished or stopped) and the queue is empty.
    bool finished() const;

    // Paths waiting in the queue.
    std::size_t queue_size() const;

    // Brings the budget's charge to what the walks keep now; past the
    // budget, stops them.
    void charge_walks();

    // Drops the wake callback and interrupts both threads; their walks leave
    // at the next interruption point, a producer waiting on a full queue at
    // once. Paths already queued stay there.
    void stop();

    // Offers a file of a running process (the platform hook calls it on the
    // producer thread): queued unless the filter excludes it or it is not a
    // regular file (a link is not followed).
    void add_process_file(const boost::filesystem::path& path);

private:
    enum class state_t { running, done, stopped };

    void count_paths();
    void produce_paths();
    // Runs the walk the request asks for over every root; `failed` hears
    // the paths it could not walk, `meter` (when it follows links) what it
    // keeps.
    void walk(const tw_path_callback_t& callback, const tw_path_failure_t& failed, tw_walk_meter_t* meter) const;
    // A walk's thread: a walk grew past its charge; the task is woken to
    // charge it.
    void walk_grew();
    // Producer thread: queues one path, waiting while the queue is full:
    // a file with the walk's own look at it, or a path with its error.
    void push(const boost::filesystem::path& path, const struct stat* looked,
              const boost::system::error_code& error = {});

    boost::asio::io_context& io_;
    const tw_scan_log_t& log_;
    const tw_path_filter_t filter_;
    const bool scan_processes_;
    const bool follow_symlinks_;
    // Whose credentials the walk looks with (null: root's).
    const tw_credentials_ptr user_;
    // What each link-following walk keeps, while there is a budget to
    // charge it to; I/O thread only, the charge of both.
    const std::unique_ptr<tw_walk_meter_t> producer_meter_;
    const std::unique_ptr<tw_walk_meter_t> counter_meter_;
    tw_budget_charge_t walks_charge_;

    boost::thread producer_thread_;
    // Assigned under mutex_: the producer interrupts it when it finishes.
    boost::thread counter_thread_;

    mutable boost::mutex mutex_;
    // Waited on by the producer only, notified by `pop` only.
    boost::condition_variable queue_drained_;
    // Guarded by mutex_:
    state_t counter_state_ = state_t::running;
    std::uint64_t approx_count_ = 0;
    state_t producer_state_ = state_t::running;
    std::function<void()> wake_;
    std::deque<tw_produced_path_t> queue_;
    // The queue was filled and has not yet been drained to resume_at.
    bool held_back_ = false;
    std::uint64_t produced_ = 0;
};
