// The registry of client scan tasks: numbers them from 1, creates them, finds
// them by id for the client commands, finishes and interrupts them, and
// publishes their life and results through eight signals, to which the scan
// information subscribers connect.
//
// A task is started from the loop after `create_task` returned, so the
// caller answers the client first; a task ended before that never starts.
// The registry holds each task by a shared pointer until the task ends:
// `removed` is raised while the task is still registered, then it is erased.
// Every lookup of an id that is not registered throws
// boost::system::system_error with EC_RECORD_NOT_FOUND.
//
// I/O thread only, inside the inventory's loop: each operation asserts it.
// The posted starts do nothing once the registry is gone; its destruction
// drops the remaining tasks.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>

#include "cf/liveness.h"
#include "core/client_budget.h"
#include "core/file_key.h"
#include "core/principal.h"
#include "core/runtime.h"
#include "scan/scan_task_view.h"
#include "scan/verdict_services.h"
#include "scan_report.pb.h"
#include "tarnwick_client_ipc.pb.h"

class tw_peer_paths_t;
class tw_scan_task_t;

// What a scan request costs in memory while its task lives: the copies of
// its lists the session and the task keep (each path three times, and a node
// per name the walk's tree of included and excluded paths holds), its
// comment twice, and the task's own objects.
std::uint64_t tw_scan_request_cost(const tw::ScanRequest& request);

class tw_scan_t {
public:
    // Combiner of the interval signal: the smallest value any slot returns,
    // 0 when no slot is connected.
    struct MinInterval {
        using result_type = unsigned int;
        template <class It>
        unsigned int operator()(It first, It last) const {
            if (first == last) return 0;
            unsigned int smallest = *first;
            for (++first; first != last; ++first)
                if (*first < smallest) smallest = *first;
            return smallest;
        }
    };

    // The tasks it makes run on `services` and ask `peers` for the engine.
    tw_scan_t(const tw_verdict_services_t& services, tw_peer_paths_t& peers);
    // Logs "Scan: destroyed" at Debug and drops the remaining tasks.
    ~tw_scan_t();
    tw_scan_t(const tw_scan_t&) = delete;
    tw_scan_t& operator=(const tw_scan_t&) = delete;

    // Numbers and constructs a task for `request` started by `starter` and
    // run with its rights (`tw_principal_t::uid`), registers it and posts its
    // start (created is raised there, then the task starts while still
    // registered). What its link-following walks keep is charged to
    // `walk_budget` (null: nothing counted). Throws what the task's
    // construction throws.
    unsigned int create_task(const tw::ScanRequest& request, const tw_principal_t& starter,
                             std::shared_ptr<tw_client_budget_t> walk_budget = nullptr);
    // The same for a task started outside any client session, run as `uid`.
    unsigned int create_task(const tw::ScanRequest& request, unsigned int uid);
    std::shared_ptr<tw_scan_task_t> task(unsigned int id) const;
    unsigned int task_uid(unsigned int id) const;
    // Who started the registered task `id` (test views: whom the test named);
    // nullopt when no task has that id.
    std::optional<tw_principal_t> task_starter(unsigned int id) const;
    // Interrupts the task with `code` as its reason.
    void interrupt_task(unsigned int id, vx::ErrorCode code);
    void finish_task(unsigned int id);

    // Called by the tasks: each raises its signal; removal then erases the
    // task.
    void on_task_started(unsigned int id);
    void on_task_finishing(unsigned int id);
    void on_task_removed(unsigned int id);
    void on_threat_report(unsigned int id, const vx::ScanReport& report, const tw_file_key_t& key);
    void on_clean_report(unsigned int id, const vx::ScanReport& report);
    void on_error_report(unsigned int id, const vx::ScanReport& report);

    // Every registered task id, ascending.
    std::vector<unsigned int> task_ids() const;
    // The id the next task will take.
    unsigned int next_task_id() const;
    // The registered task `id` as scan information subscribers read it; null
    // when no task has that id.
    std::shared_ptr<const tw_scan_task_view_t> task_view(unsigned int id) const;

    boost::signals2::signal_type<unsigned int(), boost::signals2::keywords::combiner_type<MinInterval>,
                                 boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type
        interval_signal;
    tw_signal_t<void(unsigned int)> created_signal;
    tw_signal_t<void(unsigned int)> started_signal;
    tw_signal_t<void(unsigned int, const vx::ScanReport&)> clean_report_signal;
    tw_signal_t<void(unsigned int, const vx::ScanReport&)> error_report_signal;
    tw_signal_t<void(unsigned int, const vx::ScanReport&, const tw_file_key_t&)> threat_report_signal;
    tw_signal_t<void(unsigned int)> finishing_signal;
    tw_signal_t<void(unsigned int)> removed_signal;

protected:
    // Registers `task` under `id` as started by `starter`, replacing what was
    // there. Registries made for tests place stand-in tasks with it.
    void register_task(unsigned int id, std::shared_ptr<tw_scan_task_view_t> task,
                       const tw_principal_t& starter = tw_principal_t(0, {}));
    // Removes `id`; an unknown id is ignored.
    void unregister_task(unsigned int id);

private:
    // A registered task; `task` is null for a view placed by a test.
    struct entry_t {
        std::shared_ptr<tw_scan_task_view_t> view;
        std::shared_ptr<tw_scan_task_t> task;
        tw_principal_t starter;
    };
    // The task registered under `id`; throws EC_RECORD_NOT_FOUND.
    const std::shared_ptr<tw_scan_task_t>& find(unsigned int id) const;
    void on_start(unsigned int id);

    const tw_verdict_services_t services_;
    tw_peer_paths_t& peers_;
    unsigned int next_task_id_ = 1;
    std::map<unsigned int, entry_t> tasks_;
    // Posted starts hold it weakly: none runs once the registry is gone.
    cf_liveness_t liveness_;
};
