/*
 * Runs quarantine steps one index transaction at a time on a worker, while the io side decides
 * when a step may enter. A requested database becomes cache_ on the worker, where the first job
 * runs. Opening steps then follow, and opened() releases what was parked meanwhile. The state, the
 * parked steps and the opening number belong to the io side; cache_ and carried_ are touched by
 * the steps. A database error drops the index, and the step's completion tells the owner before
 * the step's own done is called.
 */
#include "quarantine/internal/quarantine_service.h"

#include <utility>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"

namespace {

using boost::system::error_code;
using database_ptr = std::shared_ptr<tw_quarantine_data_base_t>;

error_code corrupted() { return vx::make_error_code(vx::EC_DATA_CORRUPTED); }

}  // namespace

quarantine_thread_t::delegate_t::~delegate_t() = default;

quarantine_thread_t::quarantine_thread_t(boost::asio::io_context& io, delegate_t& owner)
    : io_(io), owner_(owner), worker_(io, tw_turn_worker_t::idle_t::end_thread) {}

quarantine_thread_t::~quarantine_thread_t() { stop(); }

// Runs inside a failing step, after the job has unwound, so no job still holds the cache it
// destroys. The paths are appended because carried_ may still hold those of an earlier lost index
// that nobody has taken.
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
}

// Wraps the job in one transaction: begin, job, then commit on success or rollback on an error. A
// begin that fails skips the job.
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
            // A lock held past the wait (a root peer's fault): this step
            // fails alone; the index has not failed.
            tw_sqlite_log_busy("Quarantine: ", e);
            return corrupted();
        } catch (const tw_db_error_t& e) {
            handle_db_error(e, outcome);
            return corrupted();
        }
        return {};
    };
    // Steps queued behind a lost index end up here. Those that need one fail without setting
    // index_lost, so they do not announce the same loss again; the others run with a null cache
    // and no transaction.
    if (!cache_) {
        outcome.result = needs_index ? corrupted() : guarded([&] { job(nullptr); });
        return;
    }
    outcome.result = guarded([&] { cache_->begin(); });
    if (outcome.result) return;
    outcome.result = guarded([&] { job(cache_.get()); });
    // The job's failure may have dropped the index through handle_db_error. There is then no
    // transaction to end, and the result is already set.
    if (!cache_) return;
    // What a failed step wrote goes with it.
    const error_code ended = guarded([&] {
        if (outcome.result)
            cache_->rollback();
        else
            cache_->commit();
    });
    // A job that succeeded still fails when its commit does, since its writes were not kept.
    if (ended) outcome.result = ended;
}

// The outcome is shared because the work fills it and the completion reads it later. The
// completion does nothing once liveness_ has ended, so done is not called after a stop.
void quarantine_thread_t::submit(std::uint32_t turn_uid, std::function<void(outcome_t&)> work, done_t done) {
    auto outcome = std::make_shared<outcome_t>();
    outcome->done = std::move(done);
    worker_.submit(
        turn_uid, [outcome, work = std::move(work)] { work(*outcome); },
        [this, alive = liveness_.watch(), outcome] {
            if (!alive.alive()) return;
            if (outcome->index_lost) {
                owner_.on_data_base_error(corrupted());
                // The owner may stop this object from within its callback, so liveness is checked
                // again.
                if (!alive.alive()) return;
            }
            const done_t done = std::move(outcome->done);
            if (done) done(outcome->result);
        });
}

void quarantine_thread_t::enqueue(parked_t step) {
    CF_ASSERT_IO_THREAD(io_);
    if (state_ == state_t::stopped) return;
    if (state_ == state_t::opening) {
        parked_.push_back(std::move(step));
        return;
    }
    submit(step.turn_uid, std::move(step.work), std::move(step.done));
}

void quarantine_thread_t::post(std::uint32_t turn_uid, job_t job, done_t done) {
    enqueue({
        turn_uid,
        [this, job = std::move(job)](outcome_t& outcome) {
            run_step([&](tw_quarantine_cache_t* cache) { job(*cache); }, true, outcome);
        },
        std::move(done),
    });
}

void quarantine_thread_t::post_any(std::uint32_t turn_uid, any_job_t job, done_t done) {
    enqueue({
        turn_uid,
        [this, job = std::move(job)](outcome_t& outcome) { run_step(job, false, outcome); },
        std::move(done),
    });
}

// Each request takes a new number, which makes post_opening and opened ignore calls carrying an
// older one: after openings 1 and 2, opened(1) releases nothing. A stopped thread still returns a
// number but asks for no database.
std::uint64_t quarantine_thread_t::request_data_base(job_t job, done_t done) {
    const std::uint64_t opening = ++opening_;
    if (state_ == state_t::stopped) return opening;
    state_ = state_t::opening;
    owner_.on_quarantine_db_request(
        [this, alive = liveness_.watch(), job = std::move(job), done = std::move(done)](const database_ptr& database) {
            if (!alive.alive() || state_ == state_t::stopped) return;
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
        });
    return opening;
}

// Goes straight to the worker, past the parked steps, which wait until opened() is called.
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
    // Swapped out first, then submitted in the order of arrival, ahead of steps enqueued later.
    parked.swap(parked_);
    for (parked_t& step : parked) submit(step.turn_uid, std::move(step.work), std::move(step.done));
}

std::vector<std::string> quarantine_thread_t::take_carried() {
    CF_ASSERT_WORKER_THREAD(&worker_);
    std::vector<std::string> carried = std::move(carried_);
    carried_.clear();
    return carried;
}

// Parked steps are dropped without their done being called. Calling it again does nothing, so the
// destructor may follow an explicit stop.
void quarantine_thread_t::stop() {
    if (state_ == state_t::stopped) return;
    state_ = state_t::stopped;
    parked_.clear();
    worker_.stop();
    liveness_.end();
}
