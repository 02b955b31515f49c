// The registry of client scan tasks: numbers them from 1, finds them by id and
// publishes their life and results through eight signals, to which the scan
// information subscribers connect. I/O thread only, inside the inventory's
// loop: each operation asserts it.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>

#include "core/file_key.h"
#include "core/inventory.h"
#include "scan/scan_task_view.h"
#include "scan_report.pb.h"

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

    explicit tw_scan_t(tw_inventory_t& inventory);
    // Logs "Scan: destroyed" at Debug and drops the remaining tasks.
    ~tw_scan_t();
    tw_scan_t(const tw_scan_t&) = delete;
    tw_scan_t& operator=(const tw_scan_t&) = delete;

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
    // Registers `task` under `id`, replacing what was there. Registries made
    // for tests place stand-in tasks with it.
    void register_task(unsigned int id, std::shared_ptr<tw_scan_task_view_t> task);
    // Removes `id`; an unknown id is ignored.
    void unregister_task(unsigned int id);

private:
    tw_inventory_t& inventory_;
    unsigned int next_task_id_ = 1;
    std::map<unsigned int, std::shared_ptr<tw_scan_task_view_t>> tasks_;
};
