#include "quarantine/quarantine_engine.h"

#include <atomic>
#include <utility>

#include <boost/thread/future.hpp>

#include "cf/log.h"
#include "core/task_queue.h"

tw_quarantine_engine_t::delegate_t::~delegate_t() = default;

namespace {

using database_ptr = std::shared_ptr<tw_quarantine_data_base_t>;
using database_promise = boost::promise<database_ptr>;

// The quarantine thread: a task queue on which the index is used and nowhere else.
class quarantine_thread_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // The thread needs the database; fulfil the promise (I/O thread).
        virtual void on_quarantine_db_request(const std::shared_ptr<database_promise>& promise) = 0;
    };

    quarantine_thread_t(boost::asio::io_context& io, delegate_t& owner)
        : owner_(owner), queue_(tw_task_queue_t::create(io)) {}
    ~quarantine_thread_t() { stop(); }

    // Submits the task that obtains the database; the thread blocks until it is open.
    void request_data_base() {
        queue_->submit([this] {
            if (stopped_) return;
            auto promise = std::make_shared<database_promise>();
            boost::unique_future<database_ptr> future = promise->get_future();
            queue_->post([this, promise] { owner_.on_quarantine_db_request(promise); });
            database_ = future.get();  // an interruption point: stop() ends the wait
        });
    }

    // Runs `job` on the quarantine thread with the open database (none: the job is skipped).
    void submit(std::function<void(tw_quarantine_data_base_t&)> job) {
        queue_->submit([this, job = std::move(job)] {
            if (!stopped_ && database_) job(*database_);
        });
    }

    // Interrupts and joins the worker and drops the jobs still queued.
    void stop() {
        stopped_ = true;
        queue_->stop();
    }

private:
    delegate_t& owner_;
    std::shared_ptr<tw_task_queue_t> queue_;
    // Used on the quarantine thread only.
    database_ptr database_;
    std::atomic<bool> stopped_{false};
};

}  // namespace

class tw_quarantine_engine_t::impl_t : public quarantine_thread_t::delegate_t,
                                       public std::enable_shared_from_this<impl_t> {
public:
    impl_t(boost::asio::io_context& io, std::shared_ptr<tw_quarantine_engine_t::delegate_t> delegate)
        : thread_(io, *this), delegate_(std::move(delegate)) {}

    void startup() {
        settings_connection_ = delegate_->subscribe_to_settings([this] {
            const bool trace = cf_log_level.load() == CF_DEBUG;
            thread_.submit([trace](tw_quarantine_data_base_t& db) { db.set_trace(trace); });
        });
        thread_.request_data_base();
    }

    void on_quarantine_db_request(const std::shared_ptr<database_promise>& promise) override {
        if (shutting_down_) return;
        delegate_->async_get_database(
            [weak = weak_from_this(), promise](const std::string& path, const database_ptr& database) {
                if (auto self = weak.lock()) self->database_path_ = path;
                promise->set_value(database);
            });
    }

    void shutdown() {
        if (shutting_down_) return;
        shutting_down_ = true;
        settings_connection_.disconnect();
        thread_.stop();
        delegate_->shutdown();
    }

    const std::string& database_path() const { return database_path_; }

private:
    std::string database_path_;
    quarantine_thread_t thread_;
    std::shared_ptr<tw_quarantine_engine_t::delegate_t> delegate_;
    boost::signals2::scoped_connection settings_connection_;
    bool shutting_down_ = false;
};

tw_quarantine_engine_t::tw_quarantine_engine_t(boost::asio::io_context& io, const std::shared_ptr<delegate_t>& delegate)
    : impl_(std::make_shared<impl_t>(io, delegate)) {
    impl_->startup();
}

tw_quarantine_engine_t::~tw_quarantine_engine_t() { shutdown(); }

void tw_quarantine_engine_t::shutdown() { impl_->shutdown(); }

const std::string& tw_quarantine_engine_t::database_path() const { return impl_->database_path(); }
