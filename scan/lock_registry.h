// The daemon-wide record of files at the scan engine.
//
// At most one engine request may be under way for a file at a time, whoever
// asks. A component takes the file's key before it sends the file and gives it
// back when the result is in; one that finds the key taken parks the file and
// retries when `unlocked` announces the key's release. I/O thread only.
#pragma once

#include <set>

#include <boost/asio/io_context.hpp>

#include "core/file_key.h"
#include "core/runtime.h"

class tw_lock_registry_t {
public:
    // Holds nothing yet; `io` is the context whose loop the registry serves.
    explicit tw_lock_registry_t(boost::asio::io_context& io) : io_(io) {}
    tw_lock_registry_t(const tw_lock_registry_t&) = delete;
    tw_lock_registry_t& operator=(const tw_lock_registry_t&) = delete;

    // Takes the key; false when it is already in work.
    bool try_lock(const tw_file_key_t& key);
    // Gives the key back and, when it was taken, raises `unlocked` with it
    // before returning; a key nobody holds changes nothing and raises nothing.
    void unlock(const tw_file_key_t& key);

    // The context whose loop the registry serves; the lock sets built on it
    // check their own calls against it.
    boost::asio::io_context& context() const noexcept { return io_; }

    // Raised with each key that leaves the set, after its removal.
    tw_signal_t<void(const tw_file_key_t&)> unlocked;

private:
    boost::asio::io_context& io_;
    std::set<tw_file_key_t> keys_;
};
