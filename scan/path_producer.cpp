/*
 * Two worker threads walk the same included trees: the producer queues paths for the I/O thread to
 * pop, while the counter only counts them to give an early estimate of the total. The queue is
 * bounded, so the producer sleeps once it is full until enough has been popped. The wake callback
 * is posted to the I/O context when the queue stops being empty, when a metered walk grows and
 * when the producer ends. One mutex guards the queue, both states, both counts and the callback.
 * Memory kept by link-following walks is charged to the budget on the I/O thread.
 */
#include "scan/internal/path_producer.h"

#include <unistd.h>

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/thread/lock_guard.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/credentials.h"
#include "core/file.h"
#include "core/platform.h"
#include "core/platform_hooks.h"
#include "error.pb.h"
#include "scan/scan_log.h"
#include "scan/internal/traverse.h"
#include "tarnwick_client_ipc.pb.h"

namespace fs = boost::filesystem;

namespace {

std::vector<std::string> strings(const google::protobuf::RepeatedPtrField<std::string>& field) {
    return {field.begin(), field.end()};
}

// The meter of a link-following walk whose sets are charged, or none.
std::unique_ptr<tw_walk_meter_t> meter_if(bool charged, std::function<void()> grew) {
    return charged ? std::make_unique<tw_walk_meter_t>(std::move(grew)) : nullptr;
}

}  // namespace

tw_path_producer_t::tw_path_producer_t(boost::asio::io_context& io, const tw_scan_log_t& scan_log,
                                       const tw::ScanRequest& request, tw_credentials_ptr user,
                                       std::function<void()> wake, std::shared_ptr<tw_client_budget_t> budget)
    : io_(io),
      log_(scan_log),
      filter_(strings(request.included_path()), strings(request.excluded_path())),
      scan_processes_(request.scan_processes()),
      follow_symlinks_(request.follow_symlinks()),
      user_(std::move(user)),
      producer_meter_(meter_if(follow_symlinks_ && budget, [this] { walk_grew(); })),
      counter_meter_(meter_if(follow_symlinks_ && budget, [this] { walk_grew(); })),
      walks_charge_(budget),
      wake_(std::move(wake)) {
    // The threads start in the body, when every member they use has been initialised.
    producer_thread_ = tw_start_worker([this] { produce_paths(); });
    try {
        // The producer's end interrupts counter_thread_ under this mutex, so holding it here keeps
        // the producer away from the thread object until it has been assigned.
        boost::lock_guard<boost::mutex> lock(mutex_);
        counter_thread_ = tw_start_worker([this] { count_paths(); });
        // A producer that finished before the counter existed could not stop it.
        if (producer_state_ != state_t::running) counter_thread_.interrupt();
    } catch (...) {
        // No destructor runs for an object whose constructor throws, so the producer must be ended
        // here. The lock was released on leaving the try block; otherwise a producer waiting for
        // it could never be joined.
        producer_thread_.interrupt();
        producer_thread_.join();
        throw;
    }
}

tw_path_producer_t::~tw_path_producer_t() {
    // The producer goes first because its last steps use counter_thread_. The interruption also
    // frees it from a wait for room in the queue.
    producer_thread_.interrupt();
    producer_thread_.join();
    counter_thread_.interrupt();
    counter_thread_.join();
}

// An empty result means only that nothing is queued now; finished() tells whether more can come.
std::optional<tw_produced_path_t> tw_path_producer_t::pop() {
    CF_ASSERT_IO_THREAD(io_);
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    tw_produced_path_t path = std::move(queue_.front());
    queue_.pop_front();
    // The producer is woken only at the lower mark, not at each free place. With a limit of 10 and
    // a mark of 4, for instance, it would sleep through six pops and then refill in one go.
    if (held_back_ && queue_.size() <= resume_at) {
        held_back_ = false;
        queue_drained_.notify_one();
    }
    return path;
}

// The flag says that the counter has stopped running or the exact total is known. Until the
// producer is done the larger number is given, since either thread may be ahead: 120 counted and
// 150 produced gives 150, and this can still rise.
std::pair<bool, std::uint64_t> tw_path_producer_t::counts() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (producer_state_ == state_t::done) return {true, produced_};
    return {counter_state_ != state_t::running, std::max(approx_count_, produced_)};
}

bool tw_path_producer_t::finished() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return producer_state_ != state_t::running && queue_.empty();
}

std::size_t tw_path_producer_t::queue_size() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return queue_.size();
}

void tw_path_producer_t::stop() {
    CF_ASSERT_IO_THREAD(io_);
    boost::lock_guard<boost::mutex> lock(mutex_);
    // Clearing the callback under the mutex ensures that no thread posts it after this call,
    // though one already posted may still run. The threads are only interrupted here; the
    // destructor joins them.
    wake_ = nullptr;
    counter_state_ = state_t::stopped;
    producer_state_ = state_t::stopped;
    producer_thread_.interrupt();
    counter_thread_.interrupt();
}

void tw_path_producer_t::charge_walks() {
    CF_ASSERT_IO_THREAD(io_);
    // Both meters are created under the same condition, so one test answers for both.
    if (!producer_meter_) return;
    const std::uint64_t produced = producer_meter_->level();
    const std::uint64_t counted = counter_meter_->level();
    const std::uint64_t level = produced + counted;
    const std::uint64_t held = walks_charge_.bytes();
    // Only the difference moves: with 400 bytes held, levels of 300 and 200 ask for 100 more, and
    // a later total of 350 gives the surplus back. After a refusal the stopped meters prevent
    // another request and a second warning.
    if (level < held) {
        walks_charge_.give_back(held - level);
    } else if (level > held && !producer_meter_->stopped() && !walks_charge_.try_add(level - held)) {
        TW_SCAN_LOG(log_, CF_WARNING, "The walk is stopped: what it keeps of the directories and links it met ("
                                          << level << " bytes) passes the memory budget of its user");
        producer_meter_->stop();
        counter_meter_->stop();
    }
    producer_meter_->settled(produced);
    counter_meter_->settled(counted);
}

void tw_path_producer_t::walk_grew() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (wake_) boost::asio::post(io_, wake_);
}

void tw_path_producer_t::walk(const tw_path_callback_t& callback, const tw_path_failure_t& failed,
                              tw_walk_meter_t* meter) const {
    if (follow_symlinks_)
        tw_traverse_symlinks(filter_, user_.get(), log_, callback, failed, meter);
    else
        tw_walk_paths(filter_, user_.get(), log_, callback, failed);
}

void tw_path_producer_t::count_paths() {
    const cf_log_behalf_t behalf(log_.uid());
    try {
        TW_SCAN_DEBUG(log_, "Path counter started");
        try {
            walk(
                [this](const fs::path&, const struct stat&) {
                    boost::lock_guard<boost::mutex> lock(mutex_);
                    ++approx_count_;
                },
                {}, counter_meter_.get());
        } catch (const std::bad_alloc&) {
            // bad_alloc is itself a std::exception, so without this handler the next one would
            // take it and the process would go on.
            throw;
        } catch (const std::exception& e) {
            TW_SCAN_LOG(log_, CF_ERROR, "Path counter: " << cf_exception_text(e));
        }
        std::uint64_t approx = 0;
        {
            boost::lock_guard<boost::mutex> lock(mutex_);
            // A state set by stop() must not be overwritten. An interruption is no std::exception
            // and leaves the function before this point.
            if (counter_state_ == state_t::running) counter_state_ = state_t::done;
            approx = approx_count_;
        }
        TW_SCAN_DEBUG(log_, "Path counter finished, approx files to scan " << approx);
    } catch (const std::bad_alloc&) {
        // Nothing can be logged normally any more.
        cf_log_out_of_memory();
        ::_exit(vx::EC_NO_MEMORY);
    }
}

void tw_path_producer_t::produce_paths() {
    const cf_log_behalf_t behalf(log_.uid());
    TW_SCAN_DEBUG(log_, "Path producer started");
    try {
        if (scan_processes_) {
            platform_noop(*this);
            boost::lock_guard<boost::mutex> lock(mutex_);
            // Paths pushed before the walk are not met by the counter's walk, so they are added to
            // its estimate. The counter may already be running, hence an addition and not an
            // assignment.
            approx_count_ += produced_;
        }
        walk([this](const fs::path& path, const struct stat& looked) { push(path, &looked); },
             [this](const fs::path& path, const boost::system::error_code& error) { push(path, nullptr, error); },
             producer_meter_.get());
    } catch (const std::exception& e) {
        TW_SCAN_LOG(log_, CF_ERROR, "Path producer: " << cf_exception_text(e));
    }
    std::uint64_t produced = 0;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        // The exact total is now known, so the estimate is no longer needed.
        counter_thread_.interrupt();
        // Stopped meanwhile: no state change, nothing posted.
        boost::this_thread::interruption_point();
        producer_state_ = state_t::done;
        if (wake_) {
            // This last wake lets the I/O thread notice the end even when the queue is already
            // empty.
            boost::asio::post(io_, std::move(wake_));
            wake_ = nullptr;
        }
        produced = produced_;
    }
    TW_SCAN_DEBUG(log_, "Path producer finished, files to scan " << produced);
}

void tw_path_producer_t::push(const fs::path& path, const struct stat* looked, const boost::system::error_code& error) {
    boost::unique_lock<boost::mutex> lock(mutex_);
    // Held back from the push that filled the queue, not from the next one
    // that finds it full: a producer slow to come back would otherwise
    // find room above resume_at and add a path for every one taken.
    while (held_back_) queue_drained_.wait(lock);  // an interruption point
    // Only the first path into an empty queue posts a wake, so the receiver has to keep popping
    // until nothing is left.
    if (queue_.empty() && wake_) boost::asio::post(io_, wake_);
    tw_produced_path_t produced{path.string(), error, std::nullopt};
    if (looked) produced.looked = *looked;
    queue_.push_back(std::move(produced));
    ++produced_;
    held_back_ = queue_.size() >= queue_limit;
}

void tw_path_producer_t::add_process_file(const fs::path& path) {
    if (filter_.is_excluded(path.string())) {
        TW_SCAN_DEBUG(log_, "Path producer: excluded: " << tw_quoted_path(path));
        return;
    }
    boost::system::error_code ec;
    // The link itself is looked at, not its target, so symbolic links are skipped, as are files
    // whose lookup fails.
    if (fs::symlink_status(path, ec).type() == fs::regular_file) push(path, nullptr);
}
