// A fixture for the services that open a database once a configuration names
// its directory: a fresh inventory without configuration, a temporary tree
// with the variable-data directory the test configuration names, and the
// engine built on the inventory with its real delegate.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/inventory.h"
#include "tests/support/test_inventory.h"
#include "tests/support/test_util.h"

namespace tw_test {

template <class Engine, class Delegate>
class engine_fixture_t : public ::testing::Test {
protected:
    engine_fixture_t() : inventory_(make_test_inventory()) { std::filesystem::create_directories(var_dir()); }

    std::unique_ptr<Engine> make_engine() {
        return std::make_unique<Engine>(inventory_->io_context(), std::make_shared<Delegate>(*inventory_));
    }
    // The variable-data directory of test_config(tmp_.path()).
    std::string var_dir() const { return tmp_.path() + "/var"; }

    temp_dir_t tmp_;
    std::unique_ptr<tw_inventory_t> inventory_;
};

}  // namespace tw_test
