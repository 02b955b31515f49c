/*
 * Opens a SQLite database at a path derived from the configuration, even when asked before any
 * configuration exists. Each request hands the connector a future path and a callback; once the
 * connector calls back with the file, the caller's build function runs and the function it returns
 * is posted to the given queue. Requests made before the first configuration share one future,
 * which that configuration's signal fulfils.
 */
#include "core/sqlite_opener.h"

#include <utility>

#include <boost/signals2/connection.hpp>
#include <boost/thread/future.hpp>

#include "cf/log.h"
#include "core/config.h"
#include "core/runtime.h"
#include "core/sqlite.h"

class tw_sqlite_opener_t::impl_t {
public:
    impl_t(tw_runtime_t& runtime, stem_t stem) : runtime_(runtime), stem_(stem), connector_(runtime.io_context()) {}

    void open(build_t build) {
        connector_.connect(stem(), [build = std::move(build)](const boost::filesystem::path& file,
                                                              tw_task_queue_t& queue) {
            // The log level is read when the build runs, not when the open was requested, so a
            // change made in between counts.
            std::function<void()> complete = build(file, cf_log_level.load() == CF_DEBUG);
            queue.post(std::move(complete));
        });
    }

private:
    boost::shared_future<boost::filesystem::path> stem() {
        if (runtime_.config().has_config()) {
            boost::promise<boost::filesystem::path> known;
            known.set_value(stem_(runtime_.config()));
            return known.get_future().share();
        }
        // Only the first early request makes the promise and subscribes; a second one before the
        // configuration gets the same future.
        if (!first_config_) {
            first_config_ = std::make_unique<boost::promise<boost::filesystem::path>>();
            first_stem_ = first_config_->get_future().share();
            config_connection_ = runtime_.config_signal.connect([this](const tw_config_t& config) {
                first_config_->set_value(stem_(config));
                // A promise can be set only once, so it is dropped and the slot disconnected
                // before another configuration signal could reach it.
                first_config_.reset();
                config_connection_.disconnect();
            });
        }
        return first_stem_;
    }

    tw_runtime_t& runtime_;
    const stem_t stem_;
    // The stem every request made before the first configuration waits on,
    // and its promise, held until that configuration fulfils it.
    std::unique_ptr<boost::promise<boost::filesystem::path>> first_config_;
    boost::shared_future<boost::filesystem::path> first_stem_;
    // Disconnects on destruction, so a later signal cannot call the slot with a dangling `this`.
    boost::signals2::scoped_connection config_connection_;
    // Declared last, so destroyed first: its thread may wait on the promise
    // above, which must not be broken under it.
    tw_sqlite_connector_t connector_;
};

tw_sqlite_opener_t::tw_sqlite_opener_t(tw_runtime_t& runtime, stem_t stem)
    : impl_(std::make_unique<impl_t>(runtime, stem)) {}

tw_sqlite_opener_t::~tw_sqlite_opener_t() = default;

void tw_sqlite_opener_t::shutdown() {
    impl_.reset();
}

void tw_sqlite_opener_t::open(build_t build) {
    // After shutdown a request is silently dropped: its build never runs.
    if (impl_) {
        impl_->open(std::move(build));
    }
}
