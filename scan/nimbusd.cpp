#include "scan/nimbusd.h"

#include "core/config.h"

tw_nimbusd_t::tw_nimbusd_t(tw_inventory_t& inventory) : inventory_(inventory), timer_(inventory.io_context()) {
    config_connection_ = inventory.config_signal.connect([this](const tw_config_t& c) { on_config(c); });
}

tw_nimbusd_t::~tw_nimbusd_t() = default;

bool tw_nimbusd_t::is_available() const { return inventory_.config().use_cloud() && error_ == vx::EC_OK; }

void tw_nimbusd_t::on_config(const tw_config_t& config) {
    if (config.use_cloud()) return;  // nothing happens until the next request
    link_.reset();
    error_ = vx::EC_OK;
}
