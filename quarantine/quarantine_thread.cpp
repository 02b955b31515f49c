#include "quarantine/internal/quarantine_service.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "cf/thread_check.h"

namespace {

using boost::system::error_code;
using database_ptr = std::shared_ptr<tw_quarantine_data_base_t>;

error_code corrupted() { return vx::make_error_code(vx::EC_DATA_CORRUPTED); }

// A write past the bounds of kept writes.
void log_not_kept(std::uint32_t turn_uid) {
    CF_LOG_LIMITED(CF_ERROR, turn_uid, "quarantine index busy too long",
                   "Quarantine: Busy too long: index writes are no longer kept to be written");
}

}  // namespace

quarantine_thread_t::delegate_t::~delegate_t() = default;

quarantine_thread_t::quarantine_thread_t(boost::asio::io_context& io, delegate_t& owner)
    : io_(io), owner_(owner), retry_timer_(io), worker_(io, tw_turn_worker_t::idle_t::end_thread) {}

quarantine_thread_t::~quarantine_thread_t() { stop(); }

void quarantine_thread_t::handle_db_error(const tw_db_error_t& e, outcome_t& outcome) {
    CF_LOG(CF_ERROR, "Quarantine: " << cf_exception_text(e));
    // The next index takes over the directories this one knew, read from it
    // where it still reads.
    if (cache_) {
        std::vector<std::string> known = cache_->known_paths();
        carried_.insert(carried_.end(), known.begin(), known.end());
    }
    cache_.reset();
    outcome.index_lost = true;
    // The writes kept for it go with it.
    for (kept_t& kept : kept_) outcome.lost.push_back(std::move(kept.done));
    forget_kept();
    backoff_.reset();
}

bool quarantine_thread_t::write_locked() const {
    return !busy_file_.empty() && cache_ && cache_->write_locked();
}

void quarantine_thread_t::note_busy(const tw_db_busy_error_t& e) {
    tw_sqlite_log_busy("Quarantine: ", e);
    busy_file_ = e.database();
}

void quarantine_thread_t::begin_step() {
    // While another process holds the write lock, a step that only reads
    // must not wait for it first.
    if (!write_locked()) {
        try {
            cache_->begin();
            return;
        } catch (const tw_db_busy_error_t& e) {
            note_busy(e);
        }
    }
    cache_->begin_read();
}

void quarantine_thread_t::run_step(const any_job_t& job, bool needs_index, outcome_t& outcome) {
    // A step's own failure fails its request alone; a bad stored entry is a
    // bad row, not a bad index.
    const auto guarded = [&](const auto& body) -> error_code {
        try {
            body();
        } catch (const boost::system::system_error& e) {
            CF_LOG(CF_DEBUG, "Quarantine: " << cf_exception_text(e));
            return e.code();
        } catch (const tw_quarantine_record_error_t& e) {
            CF_LOG(CF_WARNING, "Quarantine: " << e.what());
            return corrupted();
        } catch (const tw_db_busy_error_t& e) {
            // Another process's lock: this step fails alone, or is kept
            // when it is a write; the index has not failed.
            note_busy(e);
            outcome.busy = true;
            return corrupted();
        } catch (const tw_db_error_t& e) {
            handle_db_error(e, outcome);
            return corrupted();
        }
        return {};
    };
    if (!cache_) {
        outcome.result = needs_index ? corrupted() : guarded([&] { job(nullptr); });
        return;
    }
    outcome.result = guarded([&] { begin_step(); });
    if (outcome.result) return;
    outcome.result = guarded([&] { job(cache_.get()); });
    if (!cache_) return;
    // What a failed step wrote goes with it.
    const error_code ended = guarded([&] {
        if (outcome.result)
            cache_->rollback();
        else
            cache_->commit();
    });
    if (ended) outcome.result = ended;
    // A step that could write went through: the lock has gone, and steps
    // need not ask for it until one meets it again.
    if (!outcome.result && !cache_->reading() && kept_.empty()) busy_file_.clear();
}

void quarantine_thread_t::submit(std::uint32_t turn_uid, std::function<void(outcome_t&)> work, done_t done) {
    auto outcome = std::make_shared<outcome_t>();
    outcome->done = std::move(done);
    outcome->alive = liveness_.watch();
    worker_.submit(
        turn_uid,
        [this, outcome, work = std::move(work)] {
            current_ = outcome.get();
            work(*outcome);
            current_ = nullptr;
            outcome->kept_cost = kept_cost_;
        },
        [this, alive = liveness_.watch(), outcome] {
            if (!alive.alive()) return;
            // Steps end in order, so this is what the kept writes cost now.
            worker_kept_cost_ = outcome->kept_cost;
            hold_kept();
            if (outcome->index_lost) {
                owner_.on_data_base_error(corrupted());
                if (!alive.alive()) return;
            }
            std::vector<done_t> lost = std::move(outcome->lost);
            for (done_t& kept : lost) {
                kept(corrupted());
                if (!alive.alive()) return;
            }
            // A kept step is answered once it is written.
            const done_t done = std::move(outcome->done);
            if (done) done(outcome->result);
        });
}

void quarantine_thread_t::post_write(std::uint32_t turn_uid, job_t job, done_t done, std::uint64_t cost) {
    enqueue({
        turn_uid,
        [this, turn_uid, job = std::move(job), cost](outcome_t& outcome) {
            // Behind the writes kept already, and not tried while the lock
            // is still held.
            if (cache_ && (!kept_.empty() || write_locked()))
                return keep(turn_uid, job, std::move(outcome.done), cost, outcome);
            run_step([&](tw_quarantine_cache_t* cache) { job(*cache); }, true, outcome);
            if (outcome.busy && !outcome.index_lost) keep(turn_uid, job, std::move(outcome.done), cost, outcome);
        },
        std::move(done),
        cost,
    });
}

bool quarantine_thread_t::write_in_step(std::uint32_t turn_uid, const job_t& job, done_t landed,
                                        std::uint64_t cost) {
    CF_ASSERT_WORKER_THREAD(&worker_);
    if (kept_.empty() && !write_locked()) {
        try {
            job(*cache_);
            return true;
        } catch (const tw_db_busy_error_t& e) {
            note_busy(e);
        }
    }
    keep(turn_uid, job, std::move(landed), cost, *current_);
    return false;
}

void quarantine_thread_t::keep(std::uint32_t turn_uid, job_t job, done_t done, std::uint64_t cost,
                               outcome_t& outcome) {
    if (!shares_.fits(turn_uid, 0)) {
        log_not_kept(turn_uid);
        outcome.lost.push_back(std::move(done));
        return;
    }
    kept_.push_back({turn_uid, std::move(job), std::move(done), cost});
    count_kept(kept_.back(), true);
    plan_retry(false, outcome);
}

void quarantine_thread_t::count_kept(const kept_t& kept, bool in) {
    kept_cost_ = in ? kept_cost_ + kept.cost : kept_cost_ - kept.cost;
    if (in)
        shares_.add(kept.turn_uid, 0);
    else
        shares_.remove(kept.turn_uid, 0);
}

void quarantine_thread_t::forget_kept() {
    kept_.clear();
    kept_cost_ = 0;
    shares_.clear();
}

void quarantine_thread_t::plan_retry(bool at_once, outcome_t& outcome) {
    if (retry_planned_ || kept_.empty()) return;
    retry_planned_ = true;
    const std::chrono::milliseconds wait = at_once ? std::chrono::milliseconds(0) : backoff_.next();
    boost::asio::post(io_, [this, alive = outcome.alive, wait, turn_uid = kept_.front().turn_uid] {
        if (alive.alive() && state_ != state_t::stopped) arm_retry(wait, turn_uid);
    });
}

void quarantine_thread_t::arm_retry(std::chrono::milliseconds wait, std::uint32_t turn_uid) {
    retry_timer_.expires_after(wait);
    retry_timer_.async_wait([this, alive = liveness_.watch(), turn_uid](const error_code& error) {
        if (error || !alive.alive() || state_ == state_t::stopped) return;
        // The oldest kept write goes first, in the turn of the uid that asked.
        submit(turn_uid, [this](outcome_t& outcome) { retry_kept(outcome); }, nullptr);
    });
}

void quarantine_thread_t::retry_kept(outcome_t& outcome) {
    retry_planned_ = false;
    if (kept_.empty()) return;
    if (write_locked()) return plan_retry(false, outcome);
    kept_t head = std::move(kept_.front());
    kept_.pop_front();
    count_kept(head, false);
    run_step([&](tw_quarantine_cache_t* cache) { head.job(*cache); }, true, outcome);
    if (outcome.busy && !outcome.index_lost) {
        count_kept(head, true);
        kept_.push_front(std::move(head));
        return plan_retry(false, outcome);
    }
    // Written (or failed for good): answered now, and the next goes at once.
    outcome.done = std::move(head.done);
    if (kept_.empty()) backoff_.reset();
    plan_retry(true, outcome);
}

void quarantine_thread_t::enqueue(parked_t step) {
    CF_ASSERT_IO_THREAD(io_);
    if (state_ == state_t::stopped) return;
    if (state_ == state_t::opening_busy && !step.write_cost) {
        // Without the index it fails at once, or runs without it.
        return submit(step.turn_uid, std::move(step.work), std::move(step.done));
    }
    if (opening()) {
        if (step.write_cost) {
            if (state_ == state_t::opening_busy && !parked_shares_.fits(step.turn_uid, 0)) {
                log_not_kept(step.turn_uid);
                boost::asio::post(io_, [alive = liveness_.watch(), done = std::move(step.done)] {
                    if (alive.alive() && done) done(corrupted());
                });
                return;
            }
            parked_shares_.add(step.turn_uid, 0);
            parked_cost_ += *step.write_cost;
            hold_kept();
        }
        parked_.push_back(std::move(step));
        return;
    }
    submit(step.turn_uid, std::move(step.work), std::move(step.done));
}

void quarantine_thread_t::open_busy() {
    CF_ASSERT_IO_THREAD(io_);
    if (state_ != state_t::opening) return;
    state_ = state_t::opening_busy;
    std::deque<parked_t> parked;
    for (parked_t& step : parked_) {
        if (step.write_cost)
            parked.push_back(std::move(step));
        else
            submit(step.turn_uid, std::move(step.work), std::move(step.done));
    }
    parked_.swap(parked);
}

void quarantine_thread_t::hold_kept() { kept_charge_.hold(worker_kept_cost_ + parked_cost_); }

void quarantine_thread_t::post(std::uint32_t turn_uid, job_t job, done_t done) {
    enqueue({
        turn_uid,
        [this, job = std::move(job)](outcome_t& outcome) {
            run_step([&](tw_quarantine_cache_t* cache) { job(*cache); }, true, outcome);
        },
        std::move(done),
        std::nullopt,
    });
}

void quarantine_thread_t::post_any(std::uint32_t turn_uid, any_job_t job, done_t done) {
    enqueue({
        turn_uid,
        [this, job = std::move(job)](outcome_t& outcome) { run_step(job, false, outcome); },
        std::move(done),
        std::nullopt,
    });
}

std::uint64_t quarantine_thread_t::request_data_base(job_t job, done_t done) {
    const std::uint64_t opening = ++opening_;
    if (state_ == state_t::stopped) return opening;
    state_ = state_t::opening;
    owner_.on_quarantine_db_request(
        [this, alive = liveness_.watch(), job = std::move(job), done = std::move(done)](const database_ptr& database) {
            if (!alive.alive() || state_ == state_t::stopped) return;
            // Steps wait for the end of the opening from here on: a new index
            // is filled before anyone's step runs on it.
            if (state_ == state_t::opening_busy) state_ = state_t::opening;
            submit(
                0,
                [this, database, job](outcome_t& outcome) {
                    CF_ASSERT_WORKER_THREAD(&worker_);
                    cache_ = std::make_unique<tw_quarantine_cache_t>(database);
                    cache_->bind_worker(&worker_);
                    ++generation_;
                    run_step([&](tw_quarantine_cache_t* cache) { job(*cache); }, true, outcome);
                },
                done);
        },
        [this, alive = liveness_.watch(), opening] {
            if (alive.alive() && opening == opening_) open_busy();
        });
    return opening;
}

void quarantine_thread_t::post_opening(std::uint64_t opening, job_t job, done_t done) {
    CF_ASSERT_IO_THREAD(io_);
    if (state_ == state_t::stopped || opening != opening_) return;
    submit(
        0,
        [this, job = std::move(job)](outcome_t& outcome) {
            run_step([&](tw_quarantine_cache_t* cache) { job(*cache); }, true, outcome);
        },
        std::move(done));
}

void quarantine_thread_t::opened(std::uint64_t opening) {
    CF_ASSERT_IO_THREAD(io_);
    if (state_ == state_t::stopped || opening != opening_) return;
    state_ = state_t::running;
    std::deque<parked_t> parked;
    parked.swap(parked_);
    parked_shares_.clear();
    parked_cost_ = 0;
    hold_kept();
    for (parked_t& step : parked) submit(step.turn_uid, std::move(step.work), std::move(step.done));
}

std::vector<std::string> quarantine_thread_t::take_carried() {
    CF_ASSERT_WORKER_THREAD(&worker_);
    std::vector<std::string> carried = std::move(carried_);
    carried_.clear();
    return carried;
}

void quarantine_thread_t::charge_kept_writes(std::shared_ptr<tw_client_budget_t> budget) {
    if (state_ != state_t::stopped) kept_charge_.charge_to(std::move(budget));
}

void quarantine_thread_t::stop() {
    if (state_ == state_t::stopped) return;
    state_ = state_t::stopped;
    parked_.clear();
    parked_shares_.clear();
    parked_cost_ = 0;
    retry_timer_.cancel();
    worker_.stop();
    // The worker has ended: its state is this thread's now.
    forget_kept();
    kept_charge_.reset();
    liveness_.end();
}
