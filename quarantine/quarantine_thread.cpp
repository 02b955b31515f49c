#include "quarantine/internal/quarantine_service.h"

#include <utility>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"

namespace {

using boost::system::error_code;
using database_ptr = std::shared_ptr<tw_quarantine_data_base_t>;
using database_promise = boost::promise<database_ptr>;

error_code corrupted() { return vx::make_error_code(vx::EC_DATA_CORRUPTED); }

}  // namespace

quarantine_thread_t::delegate_t::~delegate_t() = default;

quarantine_thread_t::quarantine_thread_t(boost::asio::io_context& io, delegate_t& owner)
    : owner_(owner), queue_(tw_task_queue_t::create(io)), batch_(queue_) {
    batch_.before = [this] { begin_batch(); };
    batch_.after = [this] { end_batch(); };
}

quarantine_thread_t::~quarantine_thread_t() { stop(); }

void quarantine_thread_t::begin_batch() {
    batch_state_ = std::make_shared<batch_state_t>();
    if (!cache_) return;
    try {
        cache_->begin();
    } catch (const tw_db_error_t& e) {
        handle_db_error(e);
    }
}

void quarantine_thread_t::end_batch() {
    // A batch that lost the index has nothing left to commit.
    if (cache_ && !batch_state_->failed) {
        try {
            cache_->commit();
        } catch (const tw_db_error_t& e) {
            handle_db_error(e);
        }
    }
    batch_state_.reset();
}

error_code quarantine_thread_t::run_job(const job_t& job) {
    if (!cache_) return corrupted();
    try {
        job(*cache_);
    } catch (const boost::system::system_error& e) {
        CF_LOG(CF_DEBUG, "Quarantine: " << cf_exception_text(e));
        return e.code();
    } catch (const tw_quarantine_record_error_t& e) {
        // A bad row, not a bad index: the request that read it fails (its
        // writes rolled back with its level), every other goes on.
        CF_LOG(CF_WARNING, "Quarantine: " << e.what());
        return corrupted();
    } catch (const tw_db_error_t& e) {
        handle_db_error(e);
        return corrupted();
    }
    return {};
}

void quarantine_thread_t::handle_db_error(const tw_db_error_t& e) {
    CF_LOG(CF_ERROR, "Quarantine: " << cf_exception_text(e));
    // The next index takes over the directories this one knew, read from it
    // where it still reads.
    if (cache_) {
        std::vector<std::string> known = cache_->known_paths();
        carried_.insert(carried_.end(), known.begin(), known.end());
    }
    cache_.reset();
    // Every job of this batch loses its writes, those already run included.
    if (batch_state_) batch_state_->failed = true;
    call_io([this] { owner_.on_data_base_error(corrupted()); });
}

void quarantine_thread_t::call_io(std::function<void()> fn) {
    const error_code ec = queue_->post(std::move(fn));
    if (ec) cf_throw(ec, "Quarantine");
}

void quarantine_thread_t::post(job_t job, done_t done) {
    if (stopped_) return;
    batch_.add([this, job = std::move(job), done = std::move(done)] {
        const std::shared_ptr<batch_state_t> batch = batch_state_;
        const error_code result = run_job(job);
        tw_batch_queue_t::defer([batch, result, done] { done(batch && batch->failed ? corrupted() : result); });
    });
}

void quarantine_thread_t::post_single(job_t job, done_t done) {
    if (stopped_) return;
    queue_->submit([this, job = std::move(job), done = std::move(done)] {
        const error_code result = run_job(job);
        queue_->post([&done, result] { done(result); });
    });
}

void quarantine_thread_t::request_data_base(job_t job) {
    if (stopped_) return;
    queue_->submit([this, job = std::move(job)] {
        auto promise = std::make_shared<database_promise>();
        boost::unique_future<database_ptr> future = promise->get_future();
        call_io([this, promise] { owner_.on_quarantine_db_request(promise); });
        database_ptr database = future.get();  // an interruption point: stop() ends the wait
        cache_ = std::make_unique<tw_quarantine_cache_t>(std::move(database));
        cache_->bind_worker(queue_.get());
        ++generation_;
        try {
            job(*cache_);
        } catch (const tw_db_error_t& e) {
            handle_db_error(e);
        }
    });
}

std::vector<std::string> quarantine_thread_t::take_carried() {
    CF_ASSERT_WORKER_THREAD(queue_.get());
    std::vector<std::string> carried = std::move(carried_);
    carried_.clear();
    return carried;
}

void quarantine_thread_t::stop() {
    if (stopped_) return;
    stopped_ = true;
    batch_.clear_pending();
    queue_->stop();
}
