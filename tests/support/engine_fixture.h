// A fixture for the services that open a database once a configuration names
// its directory: a fresh inventory without configuration holding what the
// delegate is handed, a temporary tree with the variable-data directory the
// test configuration names, and the engine built on the inventory with its
// real delegate.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/inventory.h"
#include "tests/support/test_util.h"

namespace tw_test {

template <class Engine, class Delegate>
class engine_fixture_t : public ::testing::Test {
protected:
    using delegate_maker_t = std::function<std::shared_ptr<Delegate>(tw_inventory_t&)>;

    // `build` makes the services `make_delegate` hands the delegate.
    engine_fixture_t(const tw_inventory_t::builder_t& build, delegate_maker_t make_delegate)
        : inventory_(std::make_unique<tw_inventory_t>(build, /*wait_for_signals=*/false)),
          make_delegate_(std::move(make_delegate)) {
        std::filesystem::create_directories(var_dir());
    }

    std::shared_ptr<Delegate> make_delegate() { return make_delegate_(*inventory_); }
    std::unique_ptr<Engine> make_engine() {
        return std::make_unique<Engine>(inventory_->io_context(), make_delegate());
    }
    // The variable-data directory of test_config(tmp_.path()).
    std::string var_dir() const { return tmp_.path() + "/var"; }

    temp_dir_t tmp_;
    std::unique_ptr<tw_inventory_t> inventory_;

private:
    delegate_maker_t make_delegate_;
};

}  // namespace tw_test
