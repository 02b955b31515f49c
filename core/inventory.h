// The owner of every long-lived service of the daemon, built once on main's
// stack. Services receive it by reference and reach their siblings, the one
// I/O context, the configuration and the broadcast signals through it.
//
// Members are constructed in the order below and destroyed in reverse; the
// shutdown signal is raised first thing in the destructor, while every member
// still exists. The signals are connected, raised and disconnected on the I/O
// thread only, so they take no lock.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/signal_type.hpp>

#include "core/config.h"
#include "tarnwick_config.pb.h"

// A Boost.Signals2 signal for use on one thread.
template <class Signature>
using tw_signal_t = typename boost::signals2::signal_type<
    Signature, boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

class tw_inventory_t {
public:
    tw_inventory_t();
    // Raises shutdown_signal, then destroys the members in reverse order.
    ~tw_inventory_t();
    tw_inventory_t(const tw_inventory_t&) = delete;
    tw_inventory_t& operator=(const tw_inventory_t&) = delete;

    const tw_config_t& config() const { return *config_; }
    boost::asio::io_context& io_context() { return io_context_; }
    // The scan engine's core fingerprint as last announced by hubd ("" until then).
    const std::string& core_fingerprint() const { return core_fingerprint_; }

    // Applies a new configuration (tw_config_t::apply, which may throw), then
    // raises config_signal with the holder.
    void set_config(std::unique_ptr<vx::TarnwickConfig> config);

    // Stores `value` and raises fingerprint_signal with it, unless it equals
    // the stored fingerprint.
    void set_core_fingerprint(const std::string& value);

private:
    std::unique_ptr<tw_config_t> config_;
    boost::asio::io_context io_context_;
    std::string core_fingerprint_;

public:
    // Raised once, first thing in the destructor.
    tw_signal_t<void()> shutdown_signal;
    // Raised when the daemon is asked to print its state.
    tw_signal_t<void()> info_signal;
    // Raised after each configuration from hubd has been applied.
    tw_signal_t<void(const tw_config_t&)> config_signal;
    // Raised when the scan engine's core fingerprint changes, with the new value.
    tw_signal_t<void(const std::string&)> fingerprint_signal;
};
