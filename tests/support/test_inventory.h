// An inventory for tests that exercise one service at a time, and a
// configuration that keeps the log on standard error and every directory in a
// test's own tree.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/inventory.h"
#include "tarnwick_config.pb.h"

namespace tw_test {

// A fresh inventory without a configuration.
inline std::unique_ptr<tw_inventory_t> make_test_inventory() { return std::make_unique<tw_inventory_t>(tw_inventory_t::core_only); }

// Logs at `level` to standard error; run and var directories below `dir`
// (both created: a configuration naming a missing directory is refused).
inline std::unique_ptr<vx::TarnwickConfig> test_config(const std::string& dir,
                                                       vx::LogLevel level = vx::LOG_LEVEL_ERROR) {
    std::filesystem::create_directories(dir + "/run");
    std::filesystem::create_directories(dir + "/var");
    auto config = std::make_unique<vx::TarnwickConfig>();
    config->set_log_level(level);
    config->mutable_actual_log()->set_type(vx::Log::STDERR);
    config->set_run_dir(dir + "/run");
    config->set_var_lib_dir(dir + "/var");
    return config;
}

}  // namespace tw_test
