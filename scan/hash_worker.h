// The process-wide hash worker: computes the SHA-1 and SHA-256 digests of
// files on one thread of its own, started by the first job, and hands the
// results back to the I/O thread through `hashed`.
#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "core/file.h"
#include "core/file_key.h"
#include "core/inventory.h"

// The raw digests of one file; empty when not computed.
struct tw_hash_set_t {
    std::string sha1;    // 20 bytes
    std::string sha256;  // 32 bytes
};

class tw_hash_worker_t {
public:
    // Starts no thread.
    explicit tw_hash_worker_t(tw_inventory_t& inventory);
    // Interrupts and joins the worker thread when it runs.
    ~tw_hash_worker_t();
    tw_hash_worker_t(const tw_hash_worker_t&) = delete;
    tw_hash_worker_t& operator=(const tw_hash_worker_t&) = delete;

    // Raised on the I/O thread once per finished file: key, error (null on
    // success), digests (empty on failure).
    tw_signal_t<void(const tw_file_key_t&, const std::exception_ptr&, const tw_hash_set_t&)> hashed;

private:
    boost::asio::io_context& io_;
    // Started under tw_daemon_signals_blocked_t, like every thread of the daemon.
    boost::thread thread_;
    boost::mutex in_mutex_;
    boost::condition_variable in_cond_;
    // Files waiting to be hashed, oldest first; a file released by all its
    // owners before its turn is not kept alive for hashing.
    std::deque<std::pair<tw_file_key_t, std::weak_ptr<const tw_file_t>>> jobs_;
    boost::mutex out_mutex_;
    std::vector<std::tuple<tw_file_key_t, tw_hash_set_t, std::exception_ptr>> results_;
};
