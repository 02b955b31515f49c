#include "threats/threats_engine_delegate.h"

#include "cf/log.h"
#include "core/config.h"
#include "core/inventory.h"
#include "threats/chronometer.h"
#include "threats/threats_data_base.h"

tw_threats_engine_delegate_t::tw_threats_engine_delegate_t(tw_inventory_t& inventory)
    : inventory_(inventory), database_opener_(inventory, tw_threats_db_path) {}

tw_threats_engine_delegate_t::~tw_threats_engine_delegate_t() = default;

void tw_threats_engine_delegate_t::shutdown() { database_opener_.shutdown(); }

void tw_threats_engine_delegate_t::async_get_database(database_callback_t callback) {
    auto timed = make_chronometer(std::move(callback), "async_get_database");
    CF_LOG(CF_DEBUG, "async_get_database");
    database_opener_.async_open<tw_threats_data_base_sqlite_t>(std::move(timed));
}

boost::signals2::connection tw_threats_engine_delegate_t::subscribe_to_settings(std::function<void()> callback) {
    return inventory_.config_signal.connect([callback = std::move(callback)](const tw_config_t&) { callback(); });
}
