// The scan nexus: turns the scan registry's events into `tw::ScanInfo`
// records for one client subscribed to scan information. It watches every
// task of the registry, whoever started it. A task created, started,
// finishing or removed is announced at once; the reports and progress of a
// running task are gathered per task and sent by a steady timer: every
// `progress_interval_ms` (P) when P > 0, else about 10 ms after the first
// report of a burst; a threat is always sent within about 10 ms.
//
// Only the tasks the subscriber hears in full (tw_principal_t::hears_in_full
// of the subscriber and the task's starter) come with their reports, the
// comment of their details and the file being scanned; of every other task
// the subscriber hears the lifecycle alone: id, state, details without the
// comment, result, and progress counts without `scanning_now`. No report of
// such a task is gathered and none of its threats is registered, so no file
// name of another user's scan reaches the subscriber.
//
// No record grows past the frame limit of the client link: once the reports
// gathered for a running task would pass `record_bound` serialized bytes,
// the nexus sends that task's record at once and gathers anew, so reports
// keep their order and none is lost.
//
// I/O thread only: the registry raises its signals there and the timer
// completes there; every operation asserts it. The client session owns the
// nexus through the shared pointer from `create` and implements the
// delegate, which must outlive the nexus or be detached with `stop`; after
// `stop` nothing reaches the delegate, not even from a timer already armed
// (stop cancels it; the cancelled wait keeps the nexus alive until it
// completes on the loop). The delegate may stop the nexus and let go of it
// from inside any of its calls: the nexus touches nothing afterwards. Arming
// the timer throws boost::system::system_error out of the operation that
// armed it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>
#include <google/protobuf/repeated_ptr_field.h>

#include "cf/liveness.h"
#include "core/file_key.h"
#include "core/principal.h"
#include "tarnwick_client_ipc.pb.h"

class tw_scan_t;
class tw_scan_task_view_t;

class tw_scan_nexus_t : public std::enable_shared_from_this<tw_scan_nexus_t> {
public:
    class delegate {
    public:
        virtual ~delegate() = default;
        // Sends one SCAN_INFO_NOTIFICATION holding `info`.
        virtual void scan_info_notification(const tw::ScanInfo& info) = 0;
        // Registers a threat found by task `task_id` with the client's threats
        // connection; returns its threat id.
        virtual std::int64_t register_threat(unsigned int task_id, const vx::ScanReport& report,
                                             const tw_file_key_t& key) = 0;
    };

    // Serialized size that no running-state record passes: its reports are
    // sent early before they would. Far below the 64 MiB frame limit, so
    // the frame's envelope always fits.
    static constexpr std::size_t record_bound = std::size_t{8} << 20;

    // Makes a nexus on `registry` for `options` of the client `subscriber`
    // and, when its progress interval is not 0, arms the timer (on `io`)
    // with it.
    static std::shared_ptr<tw_scan_nexus_t> create(boost::asio::io_context& io, tw_scan_t& registry,
                                                   delegate* delegate,
                                                   const tw::ScanInfoOptions& options,
                                                   const tw_principal_t& subscriber);
    ~tw_scan_nexus_t();
    tw_scan_nexus_t(const tw_scan_nexus_t&) = delete;
    tw_scan_nexus_t& operator=(const tw_scan_nexus_t&) = delete;

    // Appends one full record per registered task, ascending by id; gathered
    // reports stay where they are.
    void collect(google::protobuf::RepeatedPtrField<tw::ScanInfo>* infos) const;
    // Detaches the delegate and leaves the registry's signals: from now on no
    // handler and no timer does anything. An armed wait is cancelled; it
    // still holds the nexus until its cancellation completes on the loop.
    void stop();

private:
    // A record under construction for one task, with the serialized size of
    // the reports gathered in it.
    struct pending_t {
        tw::ScanInfo info;
        std::size_t report_bytes = 0;
    };

    tw_scan_nexus_t(boost::asio::io_context& io, tw_scan_t& registry, delegate* delegate,
                    const tw::ScanInfoOptions& options, const tw_principal_t& subscriber);
    void connect(const tw::ScanInfoOptions& options);

    unsigned int on_interval() const;
    void on_created(unsigned int id);
    void on_started(unsigned int id);
    void on_report(unsigned int id, const vx::ScanReport& report);
    void on_threat(unsigned int id, const vx::ScanReport& report, const tw_file_key_t& key);
    void on_finishing(unsigned int id);
    void on_removed(unsigned int id);
    void on_timer(const boost::system::error_code& error);

    // Appends a report entry to pending[id], first sending the running
    // record early when the entry would pass `record_bound`; null when the
    // delegate stopped or let go of the nexus meanwhile.
    tw::ScanInfoReport* gather(unsigned int id, const vx::ScanReport& report);
    // Sends the running-state record of `id` (with progress when P > 0)
    // and empties its reports and progress.
    // The reports gathered for `id` in a record of that id and `state`; the
    // entry is left empty in `state`.
    tw::ScanInfo take_record(unsigned int id, tw::ScanState state);
    void send_running(unsigned int id);
    // Sets task_id, the task's state and the parts that state allows.
    void fill_full(tw::ScanInfo* info, unsigned int id, const tw_scan_task_view_t& task) const;
    // Whether the subscriber hears task `id` in full; not for a task that
    // left the registry.
    bool in_full(unsigned int id) const;
    // Sends `info`, unless stopped meanwhile; cut down to the lifecycle for
    // a task not heard in full.
    void notify(const tw::ScanInfo& info);
    // m = 0 disarms; m > 0 makes the timer due m ms from now.
    void arm(std::uint32_t ms);

    boost::asio::io_context& io_;
    tw_scan_t* registry_;
    delegate* delegate_;
    const tw_principal_t subscriber_;
    const std::uint32_t progress_interval_;
    boost::asio::steady_timer timer_;
    // Steady-clock nanoseconds at which the timer is due; 0 when not armed.
    std::int64_t expiry_ = 0;
    // Destroyed last first, so the connections go in the reverse of their order.
    std::array<boost::signals2::scoped_connection, 8> connections_;
    std::map<unsigned int, pending_t> pending_;
    // Ended by `stop`: the delegate hears nothing after it. Watched across
    // every call to the delegate, which may stop or let go of the nexus.
    cf_liveness_t liveness_;
};
