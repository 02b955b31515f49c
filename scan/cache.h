// The daemon's in-memory cache of earlier results, keyed by file.
//
// It follows the configuration (debug switch and size bound; a bound of 0
// switches storing off) and the scan engine's core fingerprint, so that a
// report made by another engine core is never handed out. I/O thread only,
// inside the inventory's loop: each operation and slot asserts it.
#pragma once

#include <cstdint>
#include <string>

#include <boost/signals2/connection.hpp>

class tw_inventory_t;
class tw_config_t;

class tw_cache_t {
public:
    // Copies the inventory's current core fingerprint, then follows the
    // configuration-changed and core-fingerprint signals. No configuration is
    // needed: until the first one, debug is off and the bound is 0.
    explicit tw_cache_t(tw_inventory_t& inventory);
    ~tw_cache_t();
    tw_cache_t(const tw_cache_t&) = delete;
    tw_cache_t& operator=(const tw_cache_t&) = delete;

    bool debug() const;
    std::uint64_t max_size() const;
    const std::string& core_fingerprint() const;

private:
    void on_config(const tw_config_t& config);
    void on_fingerprint(const std::string& fingerprint);

    tw_inventory_t& inventory_;
    bool debug_ = false;
    std::uint64_t max_size_ = 0;
    std::string core_fingerprint_;
    boost::signals2::scoped_connection config_connection_;
    boost::signals2::scoped_connection fingerprint_connection_;
};
