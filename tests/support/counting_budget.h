// A memory budget (core/client_budget.h) that only counts what it is charged
// and given back, for tests of the containers that charge one. Like the
// session's, it belongs to the I/O thread of the loop it is made for: every
// call checks that it runs there (in the builds with thread checks), so a
// charge made from a worker fails the test. `used` is read between turns of
// the loop, on the thread that runs it.
#pragma once

#include <cstdint>

#include <boost/asio/io_context.hpp>

#include "cf/thread_check.h"
#include "core/client_budget.h"

namespace tw_test {

class counting_budget_t final : public tw_client_budget_t {
public:
    explicit counting_budget_t(boost::asio::io_context& io) : io_(io) {}

    // Refused past `room`.
    bool try_charge(std::uint64_t bytes) override {
        CF_ASSERT_IO_THREAD(io_);
        if (used + bytes > room) return false;
        used += bytes;
        return true;
    }
    void charge(std::uint64_t bytes) override {
        CF_ASSERT_IO_THREAD(io_);
        used += bytes;
    }
    void release(std::uint64_t bytes) override {
        CF_ASSERT_IO_THREAD(io_);
        used -= bytes;
    }

    std::uint64_t room = ~std::uint64_t{0};
    std::uint64_t used = 0;

private:
    boost::asio::io_context& io_;
};

}  // namespace tw_test
