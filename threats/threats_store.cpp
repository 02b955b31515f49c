#include "threats/threats_store.h"

#include <deque>
#include <string>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/batch_queue.h"
#include "core/task_queue.h"

namespace {

constexpr const char* log_prefix = "Threats database: ";

using completion_t = std::function<void(const boost::system::error_code&)>;
using work_t = std::function<completion_t(tw_threats_data_base_t* database)>;

// One request. Its work called with no database gives the answer of a request
// that could not be carried out.
struct task_t {
    work_t work;
    bool batched;
    // Keeps the I/O loop running while the request is outstanding.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};

// Whether the transaction of one batch holds its stores. Touched on the
// store's thread during the batch and read on the I/O thread after it.
struct batch_outcome_t {
    bool begun = false;
    bool failed = false;
};

}  // namespace

tw_threats_store_t::delegate_t::~delegate_t() = default;

class tw_threats_store_t::impl_t : public std::enable_shared_from_this<impl_t> {
public:
    impl_t(boost::asio::io_context& io, delegate_t& delegate)
        : io_(io), delegate_(delegate), queue_(tw_task_queue_t::create(io)), batch_(queue_) {}

    void queue_task(work_t work, bool batched) {
        CF_ASSERT_IO_THREAD(io_);
        if (stopped_) return;
        auto task = std::make_shared<const task_t>(
            task_t{std::move(work), batched, boost::asio::make_work_guard(io_.get_executor())});
        if (!database_)
            pending_.push_back(std::move(task));
        else
            add_task(task);
    }

    void use_database(const std::shared_ptr<tw_threats_data_base_t>& database) {
        CF_ASSERT_IO_THREAD(io_);
        if (stopped_) return;
        database_ = database;
        const std::weak_ptr<tw_threats_data_base_t> weak = database;
        batch_.before = [this, weak] { begin_batch(weak); };
        batch_.after = [this, weak] { end_batch(weak); };
        batch_.stop_pulling = true;
        std::deque<std::shared_ptr<const task_t>> waiting;
        waiting.swap(pending_);
        for (const auto& task : waiting) add_task(task);
    }

    void stop() {
        if (stopped_) return;
        stopped_ = true;
        batch_.clear_pending();
        queue_->stop();
        pending_.clear();
    }

private:
    void add_task(const std::shared_ptr<const task_t>& task) {
        auto job = [this, task, weak = std::weak_ptr<tw_threats_data_base_t>(database_)] { run_job(task, weak); };
        if (task->batched)
            batch_.add(std::move(job));
        else
            queue_->submit(std::move(job));
    }

    // Worker thread.
    void run_job(const std::shared_ptr<const task_t>& task, const std::weak_ptr<tw_threats_data_base_t>& weak) {
        std::shared_ptr<tw_threats_data_base_t> database = weak.lock();
        // A store in a batch whose transaction already failed writes nothing:
        // the batch will not commit.
        if (task->batched && outcome_->failed) database.reset();
        const boost::system::error_code error =
            database ? boost::system::error_code() : boost::system::error_code(vx::EC_DATA_CORRUPTED);
        try {
            call_function(task, database.get(), error);
        } catch (const tw_threat_record_error_t& e) {
            CF_LOG(CF_ERROR, log_prefix << cf_exception_text(e));
            call_function(task, nullptr, vx::EC_DATA_CORRUPTED);
        } catch (const boost::system::system_error& e) {
            CF_LOG(CF_DEBUG, log_prefix << cf_exception_text(e));
            call_function(task, nullptr, e.code());
        } catch (const tw_db_error_t& e) {
            database.reset();
            if (task->batched) outcome_->failed = true;
            handle_db_error(weak, e);
            call_function(task, nullptr, vx::EC_DATA_CORRUPTED);
        }
    }

    // Worker thread.
    void call_function(const std::shared_ptr<const task_t>& task, tw_threats_data_base_t* database,
                       const boost::system::error_code& error) {
        completion_t completion = task->work(database);
        if (!completion) return;
        if (task->batched) {
            tw_batch_queue_t::defer([self = weak_from_this(), task, outcome = outcome_,
                                     completion = std::move(completion), error] {
                auto me = self.lock();
                if (!me || me->stopped_) return;
                if (outcome->failed) {
                    // Rolled back with its batch: nothing it computed is in the file.
                    if (completion_t lost = task->work(nullptr)) lost(vx::EC_DATA_CORRUPTED);
                    return;
                }
                completion(error);
            });
        } else {
            boost::asio::post(io_, [self = weak_from_this(), task, completion = std::move(completion), error] {
                auto me = self.lock();
                if (!me || me->stopped_) return;
                completion(error);
            });
        }
    }

    // Worker thread, at the start of a batch.
    void begin_batch(const std::weak_ptr<tw_threats_data_base_t>& weak) {
        outcome_ = std::make_shared<batch_outcome_t>();
        auto database = weak.lock();
        if (!database) {
            outcome_->failed = true;
            return;
        }
        try {
            database->begin();
            outcome_->begun = true;
        } catch (const tw_db_error_t& e) {
            outcome_->failed = true;
            database.reset();
            handle_db_error(weak, e);
        }
    }

    // Worker thread, at the end of a batch: commit, or roll back a batch that
    // failed so that none of its stores stays half in the file.
    void end_batch(const std::weak_ptr<tw_threats_data_base_t>& weak) {
        const std::shared_ptr<batch_outcome_t> outcome = outcome_;
        auto database = weak.lock();
        if (!database) {
            outcome->failed = true;  // closed with the transaction open: rolled back
            return;
        }
        if (!outcome->begun) return;
        if (outcome->failed) {
            roll_back(*database);
            return;
        }
        try {
            database->commit();
        } catch (const tw_db_error_t& e) {
            outcome->failed = true;
            roll_back(*database);
            database.reset();
            handle_db_error(weak, e);
        }
    }

    static void roll_back(tw_threats_data_base_t& database) noexcept {
        try {
            database.rollback();
        } catch (...) {
            // The database is being dropped already; its close rolls back.
        }
    }

    // Worker thread.
    void handle_db_error(const std::weak_ptr<tw_threats_data_base_t>& weak, const tw_db_error_t& e) {
        CF_LOG(CF_ERROR, log_prefix << cf_exception_text(e));
        queue_->post([this, weak] {
            if (stopped_ || !database_ || database_ != weak.lock()) return;
            database_.reset();
            delegate_.on_database_error(vx::EC_DATA_CORRUPTED);
        });
    }

    boost::asio::io_context& io_;
    delegate_t& delegate_;
    std::shared_ptr<tw_task_queue_t> queue_;
    tw_batch_queue_t batch_;
    // I/O thread.
    std::deque<std::shared_ptr<const task_t>> pending_;
    std::shared_ptr<tw_threats_data_base_t> database_;
    bool stopped_ = false;
    // Worker thread: the batch running now.
    std::shared_ptr<batch_outcome_t> outcome_ = std::make_shared<batch_outcome_t>();
};

tw_threats_store_t::tw_threats_store_t(boost::asio::io_context& io, delegate_t& delegate)
    : impl_(std::make_shared<impl_t>(io, delegate)) {}

tw_threats_store_t::~tw_threats_store_t() { impl_->stop(); }

void tw_threats_store_t::use_database(const std::shared_ptr<tw_threats_data_base_t>& database) {
    impl_->use_database(database);
}

void tw_threats_store_t::set_trace(bool on) {
    impl_->queue_task(
        [on](tw_threats_data_base_t* database) {
            if (database) database->set_trace(on);
            return completion_t();
        },
        false);
}

void tw_threats_store_t::async_get_max_history_id(const max_id_callback_t& callback) {
    impl_->queue_task(
        [callback](tw_threats_data_base_t* database) {
            if (!database) return completion_t();
            const long value = database->get_max_history_id();
            return completion_t([callback, value](const boost::system::error_code&) { callback(value); });
        },
        false);
}

void tw_threats_store_t::async_store(const std::shared_ptr<tw_threat_t>& threat, const store_callback_t& callback) {
    impl_->queue_task(
        [threat, callback](tw_threats_data_base_t* database) {
            const long history_id = database ? database->store(threat) : 0;
            return completion_t(
                [callback, history_id](const boost::system::error_code& error) { callback(error, history_id); });
        },
        true);
}

void tw_threats_store_t::async_select_threat(long threat_id, const select_callback_t& callback) {
    impl_->queue_task(
        [threat_id, callback](tw_threats_data_base_t* database) {
            std::shared_ptr<tw_threat_t> threat;
            if (database) {
                try {
                    threat = database->select_threat(threat_id);
                } catch (const tw_threat_record_error_t& e) {
                    throw tw_threat_record_error_t(std::string(e.what()) + " (threat_id " +
                                                   std::to_string(threat_id) + ")");
                }
            }
            return completion_t(
                [callback, threat](const boost::system::error_code& error) { callback(error, threat); });
        },
        false);
}

void tw_threats_store_t::stop() { impl_->stop(); }
