#include "scan/cache.h"

#include <boost/algorithm/hex.hpp>

#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/config.h"
#include "core/inventory.h"

tw_cache_t::tw_cache_t(tw_inventory_t& inventory)
    : inventory_(inventory), core_fingerprint_(inventory.core_fingerprint()) {
    config_connection_ = inventory.config_signal.connect([this](const tw_config_t& c) { on_config(c); });
    fingerprint_connection_ =
        inventory.fingerprint_signal.connect([this](const std::string& f) { on_fingerprint(f); });
}

tw_cache_t::~tw_cache_t() = default;

bool tw_cache_t::debug() const {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    return debug_;
}

std::uint64_t tw_cache_t::max_size() const {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    return max_size_;
}

const std::string& tw_cache_t::core_fingerprint() const {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    return core_fingerprint_;
}

void tw_cache_t::on_config(const tw_config_t& config) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    debug_ = config.debug_cache();
    const std::uint64_t size = config.max_cache_size();
    if (size != max_size_) {
        max_size_ = size;
        CF_LOG(CF_INFO, "using MaxCacheSize = " << size);
    }
}

void tw_cache_t::on_fingerprint(const std::string& fingerprint) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    CF_LOG(CF_INFO, "core fingerprint changed to (" << boost::algorithm::hex(fingerprint) << ")");
    core_fingerprint_ = fingerprint;
}
