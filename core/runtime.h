// What every long-lived part of the daemon shares and nothing else: the one
// I/O context, the configuration holder, the worker for long client work, the
// staging directory, the scan engine's core fingerprint and the four
// broadcast signals. It names no service: a service receives it by reference
// together with the few siblings it uses, so its constructor says what it
// depends on.
//
// The signals are connected, raised and disconnected on the I/O thread only,
// so they take no lock. Members are destroyed in reverse order of their
// declaration; whoever owns the services (the daemon's inventory) raises
// `shutdown_signal` and stops the worker before they go, while they all
// still exist.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/signal_type.hpp>

#include "core/config.h"
#include "core/turn_worker.h"
#include "tarnwick_config.pb.h"

// A Boost.Signals2 signal for use on one thread.
template <class Signature>
using tw_signal_t = typename boost::signals2::signal_type<
    Signature, boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

class tw_staging_dir_t;

class tw_runtime_t {
public:
    tw_runtime_t();
    ~tw_runtime_t();
    tw_runtime_t(const tw_runtime_t&) = delete;
    tw_runtime_t& operator=(const tw_runtime_t&) = delete;

    const tw_config_t& config() const { return *config_; }
    boost::asio::io_context& io_context() { return io_context_; }
    // The thread for long work of clients' requests, users in turn; its
    // queued jobs are dropped at shutdown, while every service still exists.
    tw_turn_worker_t& turn_worker() { return turn_worker_; }
    // The scan engine's core fingerprint as last announced by hubd ("" until then).
    const std::string& core_fingerprint() const { return core_fingerprint_; }

    // Applies a new configuration (tw_config_t::apply, which may throw), opens
    // the staging directory when var_lib_dir names another one, then raises
    // config_signal with the holder.
    void set_config(std::unique_ptr<vx::TarnwickConfig> config);

    // The root-only directory (tw_staging_dir_path) where copies are made for
    // the scan engine and where it puts the cleaned copies it makes; null
    // before the first configuration and when it cannot be opened (a Warning
    // says why). Copies left behind are removed when it is opened. Any
    // thread: the holder keeps the directory for as long as it is used.
    std::shared_ptr<tw_staging_dir_t> staging_dir() const;

    // Stores `value` and raises fingerprint_signal with it, unless it equals
    // the stored fingerprint.
    void set_core_fingerprint(const std::string& value);

private:
    std::unique_ptr<tw_config_t> config_;
    boost::asio::io_context io_context_;
    tw_turn_worker_t turn_worker_{io_context_};
    std::string core_fingerprint_;
    // Replaced on the I/O thread, read from any.
    mutable std::mutex staging_mutex_;
    std::shared_ptr<tw_staging_dir_t> staging_dir_;

public:
    // Raised once, by the owner of the services, before any of them goes.
    tw_signal_t<void()> shutdown_signal;
    // Raised when the daemon is asked to print its state (SIGUSR1).
    tw_signal_t<void()> info_signal;
    // Raised after each configuration from hubd has been applied.
    tw_signal_t<void(const tw_config_t&)> config_signal;
    // Raised when the scan engine's core fingerprint changes, with the new value.
    tw_signal_t<void(const std::string&)> fingerprint_signal;
};
