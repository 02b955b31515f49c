#include "quarantine/quarantine_engine_delegate.h"

#include "core/config.h"
#include "core/inventory.h"
#include "quarantine/quarantine_data_base.h"

tw_quarantine_engine_delegate_t::tw_quarantine_engine_delegate_t(tw_inventory_t& inventory)
    : inventory_(inventory), index_opener_(inventory, tw_quarantine_db_path) {}

tw_quarantine_engine_delegate_t::~tw_quarantine_engine_delegate_t() = default;

void tw_quarantine_engine_delegate_t::shutdown() { index_opener_.shutdown(); }

void tw_quarantine_engine_delegate_t::async_get_database(database_callback_t callback) {
    index_opener_.async_open<tw_quarantine_data_base_sqlite_t>(std::move(callback));
}

boost::signals2::connection tw_quarantine_engine_delegate_t::subscribe_to_settings(std::function<void()> callback) {
    return inventory_.config_signal.connect([callback = std::move(callback)](const tw_config_t&) { callback(); });
}
