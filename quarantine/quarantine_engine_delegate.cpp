#include "quarantine/quarantine_engine_delegate.h"

#include <boost/thread/future.hpp>

#include "cf/log.h"
#include "core/config.h"
#include "core/inventory.h"
#include "core/sqlite.h"

namespace {

constexpr int journal_wal = 4;
constexpr int synchronous_normal = 1;

}  // namespace

class tw_quarantine_engine_delegate_t::impl_t {
public:
    explicit impl_t(tw_inventory_t& inventory)
        : inventory_(inventory), connector_(std::make_unique<tw_sqlite_connector_t>(inventory.io_context())) {}

    ~impl_t() {
        // The opener's thread goes first: it may be waiting for the path, and
        // the promise of that path must not die under it.
        connector_.reset();
    }

    void async_get_database(database_callback_t callback) {
        auto promise = std::make_shared<boost::promise<boost::filesystem::path>>();
        boost::shared_future<boost::filesystem::path> stem = promise->get_future().share();
        connector_->connect(stem, [callback = std::move(callback)](const boost::filesystem::path& file,
                                                                   tw_task_queue_t& queue) {
            auto database = std::make_shared<tw_quarantine_data_base_sqlite_t>(file, journal_wal, synchronous_normal,
                                                                              cf_log_level.load() == CF_DEBUG);
            queue.post([callback, file, database] { callback(file.string(), database); });
        });
        if (inventory_.config().has_config()) {
            promise->set_value(tw_quarantine_db_path(inventory_.config()));
            return;
        }
        pending_connection_ = inventory_.config_signal.connect([this, promise](const tw_config_t& config) {
            promise->set_value(tw_quarantine_db_path(config));
            pending_connection_.disconnect();
        });
    }

private:
    tw_inventory_t& inventory_;
    boost::signals2::scoped_connection pending_connection_;
    std::unique_ptr<tw_sqlite_connector_t> connector_;
};

tw_quarantine_engine_delegate_t::tw_quarantine_engine_delegate_t(tw_inventory_t& inventory)
    : impl_(std::make_unique<impl_t>(inventory)), inventory_(inventory) {}

tw_quarantine_engine_delegate_t::~tw_quarantine_engine_delegate_t() = default;

void tw_quarantine_engine_delegate_t::shutdown() { impl_.reset(); }

void tw_quarantine_engine_delegate_t::async_get_database(database_callback_t callback) {
    if (impl_) impl_->async_get_database(std::move(callback));
}

boost::signals2::connection tw_quarantine_engine_delegate_t::subscribe_to_settings(std::function<void()> callback) {
    return inventory_.config_signal.connect([callback = std::move(callback)](const tw_config_t&) { callback(); });
}
