// A handler client for tests of the operation handlers: it keeps the cure
// requests it is sent, for the test to answer, and takes every other request
// without a word.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "threat_ops/op_handler.h"

namespace tw_test {

struct cure_keeping_session_t : tw_op_handler_t::delegate_t {
    std::vector<std::pair<std::uint32_t, std::string>> cures;  // serial, path

    void handle_cure_request(std::uint32_t serial, const std::string& path) override {
        cures.emplace_back(serial, path);
    }
    void handle_quarantine_request(std::uint32_t, const vx::QEntry&) override {}
    void handle_delete_request(std::uint32_t, const std::string&, const vx::FileStat&) override {}
    void handle_restore_qentry_request(std::uint32_t, const vx::QEntry&, const std::string&,
                                       const vx::FileStat&) override {}
    void handle_discovery_request(std::uint32_t, const tw_op_handler_t::paths_t&,
                                  const tw_op_handler_t::paths_t&) override {}
    void handle_update_qentry_request(std::uint32_t, const vx::QEntry&) override {}
};

}  // namespace tw_test
