// Applying whatever configuration hubd may send: arbitrary bytes that parse
// as a configuration are applied to an inventory of the core alone (with its
// log kept local), then every path derived from it is computed. Applying
// either succeeds or refuses with EC_BAD_CONFIG; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/config.h"
#include "core/inventory.h"
#include "error.pb.h"
#include "tarnwick_config.pb.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto config = std::make_unique<vx::TarnwickConfig>();
    if (!config->ParseFromArray(data, static_cast<int>(size))) return -1;
    tw_fuzz::keep_log_local(*config);
    tw_inventory_t inventory(tw_inventory_t::core_only);
    try {
        inventory.set_config(std::move(config));
    } catch (vx::ErrorCode code) {
        if (code != vx::EC_BAD_CONFIG) std::abort();
        return 0;
    }
    const tw_config_t& applied = inventory.config();
    (void)tw_socket_dir_path(applied);
    (void)tw_threats_db_path(applied);
    (void)tw_quarantine_db_path(applied);
    return 0;
}
