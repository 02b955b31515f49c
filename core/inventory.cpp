#include "core/inventory.h"

#include <utility>

tw_inventory_t::tw_inventory_t() : config_(std::make_unique<tw_config_t>()) {}

tw_inventory_t::~tw_inventory_t() { shutdown_signal(); }

void tw_inventory_t::set_config(std::unique_ptr<vx::TarnwickConfig> config) {
    config_->apply(std::move(config));
    config_signal(*config_);
}

void tw_inventory_t::set_core_fingerprint(const std::string& value) {
    if (value == core_fingerprint_) return;
    core_fingerprint_ = value;
    fingerprint_signal(core_fingerprint_);
}
